// @vitest-environment node
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { deferred, type Deferred } from "../../../test/unit/deferred";
import { overviewSession } from "../../../test/unit/logbook-fixtures";
import type { OverviewSession, PlanetOverview } from "../../records/planet-records";
import { OverviewRefresher } from "./overview-refresh";
import { SessionActionRunner } from "./session-action-runner";
import { chooseSelection } from "./session-selection";

function overview(title = "x"): PlanetOverview {
  return {
    self: { id: "planet-a", name: "Studio" },
    clientId: "desk",
    credentials: {},
    runtime: { ready: true, detail: "" },
    sessions: [overviewSession({ title })],
    planets: [],
  };
}

/** A refresher whose requests the test answers one by one. */
function harness() {
  const requests: Deferred<PlanetOverview>[] = [];
  const applied: string[] = [];
  const errors: (string | undefined)[] = [];
  const refresher = new OverviewRefresher({
    fetchOverview: () => {
      const d = deferred<PlanetOverview>();
      requests.push(d);
      return d.promise;
    },
    apply: (o) => applied.push(o.sessions[0]!.title),
    setError: (text) => errors.push(text),
  });
  return { refresher, requests, applied, errors };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("refreshOverview", () => {
  test("a tick while a request is outstanding sends nothing", async () => {
    const h = harness();
    h.refresher.startPolling();
    expect(h.requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2000 * 5);
    expect(h.requests).toHaveLength(1);
    h.requests[0]!.resolve(overview("first"));
    await flush();
    await vi.advanceTimersByTimeAsync(2000);
    expect(h.requests).toHaveLength(2);
    expect(h.applied).toEqual(["first"]);
    h.refresher.dispose();
  });

  test("several queued callers share one fresh request after the one in flight", async () => {
    const h = harness();
    const first = h.refresher.refresh();
    const queued = [h.refresher.refresh(true), h.refresher.refresh(true), h.refresher.refresh(true)];
    const plain = h.refresher.refresh();
    expect(h.requests).toHaveLength(1);
    h.requests[0]!.resolve(overview("before action"));
    await flush();
    expect(h.requests).toHaveLength(2);
    let settled = 0;
    for (const q of queued) void q.then(() => settled++);
    await flush();
    expect(settled).toBe(0); // queued callers wait for the fresh answer
    h.requests[1]!.resolve(overview("after action"));
    await Promise.all([first, plain, ...queued]);
    expect(settled).toBe(3);
    expect(h.requests).toHaveLength(2);
    expect(h.applied).toEqual(["before action", "after action"]);
  });

  test("a queued refresh with nothing in flight starts at once", async () => {
    const h = harness();
    void h.refresher.refresh(true);
    expect(h.requests).toHaveLength(1);
  });

  test("an answer that arrives after the generation moved on is dropped", async () => {
    const h = harness();
    const done = h.refresher.refresh();
    h.refresher.advanceGeneration(); // a project was saved locally meanwhile
    h.requests[0]!.resolve(overview("stale"));
    await done;
    expect(h.applied).toEqual([]);
    expect(h.errors).toEqual([]);
  });

  test("a failure sets the error unless stale, never rejects, and the next success clears it", async () => {
    const h = harness();
    const failed = h.refresher.refresh();
    h.requests[0]!.reject({ code: "planet_request", message: "planet request failed: down" });
    await expect(failed).resolves.toBeUndefined();
    expect(h.errors).toEqual(["planet request failed: down"]);
    const stale = h.refresher.refresh();
    h.refresher.dispose();
    h.requests[1]!.reject("gone");
    await stale;
    expect(h.errors).toEqual(["planet request failed: down"]);
    const ok = h.refresher.refresh();
    h.requests[2]!.resolve(overview("back"));
    await ok;
    expect(h.errors).toEqual(["planet request failed: down", undefined]);
  });

  test("disposing stops the ticks", async () => {
    const h = harness();
    h.refresher.startPolling();
    h.requests[0]!.resolve(overview());
    await flush();
    h.refresher.dispose();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.requests).toHaveLength(1);
  });
});

describe("chooseSelection", () => {
  const s = (id: string, phase: string, health = "healthy"): OverviewSession => overviewSession({ id, phase, health });
  const list = [s("starting", "starting"), s("sick", "active", "unhealthy"), s("archived", "archived"), s("ok", "active"), s("ok2", "active")];
  const cases: [string, OverviewSession[], string | undefined, string | undefined, string | undefined][] = [
    ["keeps a listed selection", list, "sick", "ok2", "sick"],
    ["falls back to the remembered session of the last project", list, "gone", "archived", "archived"],
    ["then the first active and healthy session", list, "gone", "also-gone", "ok"],
    ["then the first archived session", [s("a", "starting"), s("b", "archived"), s("c", "archived")], undefined, undefined, "b"],
    ["then the first session", [s("a", "starting"), s("b", "faulted")], "gone", undefined, "a"],
    ["then none", [], "gone", "gone", undefined],
  ];
  test.each(cases)("%s", (_name, sessions, selected, remembered, expected) => {
    expect(chooseSelection(sessions, selected, remembered)).toBe(expected);
  });
});

describe("runSessionAction", () => {
  function runner() {
    const posts: Deferred<unknown>[] = [];
    const refreshes: boolean[] = [];
    const busy: boolean[] = [];
    const errors: (string | undefined)[] = [];
    const r = new SessionActionRunner({
      post: () => {
        const d = deferred<unknown>();
        posts.push(d);
        return d.promise;
      },
      refresh: async (queued) => {
        refreshes.push(queued);
      },
      setBusy: (b) => busy.push(b),
      setActionError: (t) => errors.push(t),
    });
    return { r, posts, refreshes, busy, errors };
  }

  test("a second action while one runs does nothing and reports nothing", async () => {
    const h = runner();
    const first = h.r.run({ path: "/sessions/x/waypoints" });
    await expect(h.r.run({ path: "/sessions/x/jump", body: {} })).resolves.toBe(false);
    expect(h.posts).toHaveLength(1);
    expect(h.errors).toEqual([undefined]);
    h.posts[0]!.resolve({});
    await expect(first).resolves.toBe(true);
    expect(h.refreshes).toEqual([true]);
    expect(h.busy).toEqual([true, false]);
  });

  test("a failure becomes the action error and clears the busy flag", async () => {
    const h = runner();
    const run = h.r.run({ path: "/sessions/x/waypoints" });
    h.posts[0]!.reject({ code: "planet_request", message: "planet request failed: nope" });
    await expect(run).resolves.toBe(false);
    expect(h.errors).toEqual([undefined, "planet request failed: nope"]);
    expect(h.refreshes).toEqual([]);
    expect(h.busy).toEqual([true, false]);
    expect(h.r.isRunning).toBe(false);
  });

  test("an unsafe path fails as an action error without a request", async () => {
    const h = runner();
    const ok = await h.r.run(() => {
      throw new Error("Verdanook refused an unsafe session id: \"../x\"");
    });
    expect(ok).toBe(false);
    expect(h.posts).toHaveLength(0);
    expect(h.errors.at(-1)).toContain("unsafe session id");
  });
});
