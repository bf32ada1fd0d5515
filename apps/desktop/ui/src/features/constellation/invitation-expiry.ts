/**
 * The expiry timer of an install invitation. A timer delay above 2^31 - 1 ms
 * (about 24.8 days) fires at once in every web view, so a 30-day invitation
 * would show as expired the moment it arrives. The delay is clamped, and a
 * firing before the expiry only re-arms the timer.
 */

/** The longest delay a timer keeps. */
export const MAX_TIMER_DELAY_MS = 2 ** 31 - 1;

export interface Timers {
  now(): number;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const realTimers: Timers = {
  now: () => Date.now(),
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof globalThis.setTimeout>),
};

/** The next timer delay toward `expiresAt`: 0 once it has passed, never above the timer limit. */
export function expiryDelay(expiresAt: number, now: number): number {
  const left = expiresAt - now;
  if (!(left > 0)) return 0;
  return Math.min(Math.ceil(left), MAX_TIMER_DELAY_MS);
}

/**
 * Calls `onExpired` once, when the clock reaches `expiresAt` (at once when
 * it lies in the past). Returns the cancel function.
 */
export function watchExpiry(expiresAt: number, onExpired: () => void, timers: Timers = realTimers): () => void {
  let handle: unknown;
  let live = true;
  const arm = () => {
    const delay = expiryDelay(expiresAt, timers.now());
    handle = timers.setTimeout(() => {
      if (!live) return;
      if (timers.now() >= expiresAt) {
        live = false;
        onExpired();
      } else {
        arm();
      }
    }, delay);
  };
  arm();
  return () => {
    live = false;
    timers.clearTimeout(handle);
  };
}
