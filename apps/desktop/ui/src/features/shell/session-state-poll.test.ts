// @vitest-environment node
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { answer, bodies, cachedView, chain, overviewSession, SESSION_ID } from "../../../test/unit/logbook-fixtures";
import type { PlanetOverview } from "../../records/planet-records";
import { applyLogbookRecord } from "../../logbook/apply-record";
import type { CachedView, SessionView } from "../../records/logbook-types";
import { SessionViewCache } from "../../logbook/session-view-cache";
import { startStatePoll } from "./session-state-poll";

const records = chain([bodies.activated(), bodies.accepted("i1")]);
const state = applyLogbookRecord(applyLogbookRecord(null, records[0]!), records[1]!);

function setup(listed = true) {
  const requests: { cursor: number; resolve(v: SessionView): void; reject(e: unknown): void }[] = [];
  const published: (CachedView | undefined)[] = [];
  const errors: (string | undefined)[] = [];
  const cache = new SessionViewCache();
  let overview: PlanetOverview | undefined = {
    self: { id: "planet-a", name: "Studio" },
    clientId: "desk-7f3",
    credentials: {},
    runtime: { ready: true, detail: "" },
    sessions: listed ? [overviewSession()] : [],
    planets: [],
  };
  const deps = {
    fetchState: (_id: string, cursor: number) =>
      new Promise<SessionView>((resolve, reject) => requests.push({ cursor, resolve, reject })),
    latestOverview: () => overview,
    cache,
    publish: (v: CachedView | undefined) => published.push(v),
    setSessionError: (t: string | undefined) => errors.push(t),
  };
  return { deps, requests, published, errors, cache, setOverview: (o: PlanetOverview | undefined) => (overview = o) };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

test("polls at once, then every 500 ms, never with two requests outstanding", async () => {
  const h = setup();
  const run = startStatePoll(h.deps, SESSION_ID);
  expect(h.requests.map((r) => r.cursor)).toEqual([0]);
  await vi.advanceTimersByTimeAsync(5000);
  run.pollNow();
  expect(h.requests).toHaveLength(1);
  h.requests[0]!.resolve(answer(structuredClone(state), { after: 0, events: structuredClone(records) }));
  await vi.advanceTimersByTimeAsync(500);
  expect(h.requests.map((r) => r.cursor)).toEqual([0, 2]);
  expect(h.published.at(-1)?.synchronized).toBe(true);
  expect(h.cache.get(SESSION_ID)?.state?.cursor).toBe(2);
  run.stop();
});

test("a run starts by publishing the cached view unsynchronized", () => {
  const h = setup();
  h.cache.set(SESSION_ID, cachedView(state, true));
  const run = startStatePoll(h.deps, SESSION_ID);
  expect(h.published[0]).toMatchObject({ synchronized: false, state });
  expect(h.requests[0]!.cursor).toBe(2);
  run.stop();
});

test("answers of an ended run are dropped", async () => {
  const h = setup();
  const run = startStatePoll(h.deps, SESSION_ID);
  run.stop();
  h.requests[0]!.resolve(answer(structuredClone(state), { after: 0, events: structuredClone(records) }));
  h.requests[0]!.reject("late");
  await vi.advanceTimersByTimeAsync(2000);
  expect(h.published).toEqual([undefined]);
  expect(h.errors).toEqual([undefined]);
  expect(h.requests).toHaveLength(1);
});

test("nothing is requested while the overview does not list the session", async () => {
  const h = setup(false);
  const run = startStatePoll(h.deps, SESSION_ID);
  await vi.advanceTimersByTimeAsync(2000);
  expect(h.requests).toHaveLength(0);
  run.stop();
});

test("a failure sets the session error and polling goes on", async () => {
  const h = setup();
  const run = startStatePoll(h.deps, SESSION_ID);
  h.requests[0]!.reject({ code: "planet_request", message: "planet request failed: busy" });
  await vi.advanceTimersByTimeAsync(500);
  expect(h.errors.at(-1)).toBe("planet request failed: busy");
  expect(h.requests).toHaveLength(2);
  run.stop();
});

test("an answer for a session the overview no longer lists is dropped", async () => {
  const h = setup();
  const run = startStatePoll(h.deps, SESSION_ID);
  h.setOverview(undefined);
  h.requests[0]!.resolve(answer(structuredClone(state), { after: 0, events: structuredClone(records) }));
  await vi.advanceTimersByTimeAsync(0);
  expect(h.published).toEqual([undefined]);
  run.stop();
});
