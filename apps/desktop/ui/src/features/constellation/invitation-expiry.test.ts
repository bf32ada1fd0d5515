import { describe, expect, test, vi } from "vitest";
import { expiryDelay, MAX_TIMER_DELAY_MS, watchExpiry } from "./invitation-expiry";

const DAY_MS = 86_400_000;
const NOW = Date.UTC(2026, 11, 14, 20, 0, 0);

describe("expiryDelay", () => {
  test.each([
    { what: "past", left: -5_000, delay: 0 },
    { what: "exactly now", left: 0, delay: 0 },
    { what: "a fraction of a millisecond", left: 0.25, delay: 1 },
    { what: "one minute", left: 60_000, delay: 60_000 },
    { what: "one below the timer limit", left: MAX_TIMER_DELAY_MS - 1, delay: MAX_TIMER_DELAY_MS - 1 },
    { what: "the timer limit", left: MAX_TIMER_DELAY_MS, delay: MAX_TIMER_DELAY_MS },
    { what: "one above the timer limit", left: MAX_TIMER_DELAY_MS + 1, delay: MAX_TIMER_DELAY_MS },
    { what: "2^31 exactly", left: 2 ** 31, delay: MAX_TIMER_DELAY_MS },
    { what: "thirty days", left: 30 * DAY_MS, delay: MAX_TIMER_DELAY_MS },
    { what: "far future", left: 1e15, delay: MAX_TIMER_DELAY_MS },
  ])("$what", ({ left, delay }) => {
    expect(expiryDelay(NOW + left, NOW)).toBe(delay);
  });
});

/**
 * A clock with timers as the web view keeps them: a delay above the timer
 * limit fires after 1 ms. Running is bounded, so a timer that re-arms
 * without end fails the test instead of hanging it.
 */
class WebViewClock {
  now = NOW;
  private timers: { at: number; run: () => void; id: number }[] = [];
  private nextId = 1;
  readonly delays: number[] = [];

  readonly api = {
    now: () => this.now,
    setTimeout: (run: () => void, ms: number) => {
      this.delays.push(ms);
      const id = this.nextId++;
      this.timers.push({ at: this.now + (ms > MAX_TIMER_DELAY_MS ? 1 : Math.max(0, ms)), run, id });
      return id;
    },
    clearTimeout: (id: unknown) => {
      this.timers = this.timers.filter((t) => t.id !== id);
    },
  };

  advance(ms: number): void {
    const end = this.now + ms;
    for (let fired = 0; ; fired++) {
      if (fired > 1000) throw new Error("timers kept firing");
      this.timers.sort((a, b) => a.at - b.at);
      const next = this.timers[0];
      if (!next || next.at > end) break;
      this.timers.shift();
      this.now = next.at;
      next.run();
    }
    this.now = end;
  }
}

describe("watchExpiry", () => {
  test.each([
    { what: "one above the timer limit", left: MAX_TIMER_DELAY_MS + 1 },
    { what: "2^31 ms", left: 2 ** 31 },
    { what: "thirty days", left: 30 * DAY_MS },
    { what: "one year", left: 365 * DAY_MS },
  ])("an invitation valid for $what stays valid until its expiry, then expires once", ({ left }) => {
    const clock = new WebViewClock();
    const expired = vi.fn();
    watchExpiry(NOW + left, expired, clock.api);
    clock.advance(1);
    expect(expired).not.toHaveBeenCalled();
    clock.advance(left - 2);
    expect(expired).not.toHaveBeenCalled();
    clock.advance(1);
    expect(expired).toHaveBeenCalledTimes(1);
    clock.advance(10 * DAY_MS);
    expect(expired).toHaveBeenCalledTimes(1);
    expect(Math.max(...clock.delays)).toBeLessThanOrEqual(MAX_TIMER_DELAY_MS);
  });

  test("an expiry in the past fires at once", () => {
    const clock = new WebViewClock();
    const expired = vi.fn();
    watchExpiry(NOW - DAY_MS, expired, clock.api);
    clock.advance(0);
    expect(expired).toHaveBeenCalledTimes(1);
  });

  test("a cancelled watch never fires", () => {
    const clock = new WebViewClock();
    const expired = vi.fn();
    const cancel = watchExpiry(NOW + 1000, expired, clock.api);
    cancel();
    clock.advance(2000);
    expect(expired).not.toHaveBeenCalled();
  });

  test("on the page's own timers, a thirty-day invitation is still valid after the first tick", () => {
    vi.useFakeTimers();
    try {
      vi.setSystemTime(NOW);
      const expired = vi.fn();
      const cancel = watchExpiry(NOW + 30 * DAY_MS, expired);
      vi.advanceTimersByTime(10);
      expect(expired).not.toHaveBeenCalled();
      cancel();
    } finally {
      vi.useRealTimers();
    }
  });

  test("a timer that fires early (the clock held back) re-arms rather than expiring", () => {
    let clock = NOW;
    const pending: { run: () => void; ms: number }[] = [];
    const timers = {
      now: () => clock,
      setTimeout: (run: () => void, ms: number) => pending.push({ run, ms }),
      clearTimeout: () => undefined,
    };
    const expired = vi.fn();
    watchExpiry(NOW + 10_000, expired, timers);
    expect(pending.map((t) => t.ms)).toEqual([10_000]);
    clock = NOW + 9_000;
    pending.shift()!.run();
    expect(expired).not.toHaveBeenCalled();
    expect(pending.map((t) => t.ms)).toEqual([1_000]);
    clock = NOW + 10_000;
    pending.shift()!.run();
    expect(expired).toHaveBeenCalledTimes(1);
  });
});
