// @vitest-environment node
import { describe, expect, test } from "vitest";
import {
  answer,
  bodies,
  cachedView,
  chain,
  fullTurn,
  overviewSession,
  SESSION_ID,
} from "../../test/unit/logbook-fixtures";
import { applyLogbookRecord } from "./apply-record";
import type { CachedView, LogbookRecord, LogbookState, SessionView } from "../records/logbook-types";
import { mergeSessionView, mergeSessionViewInSlices } from "./merge-session-view";

function replay(records: LogbookRecord[]): LogbookState {
  let state: LogbookState | null = null;
  for (const record of records) state = applyLogbookRecord(state, record);
  return state!;
}

const records = chain([bodies.activated(), ...fullTurn("i1"), ...fullTurn("i2")]);
const cachedState = replay(records.slice(0, 9)); // after the first turn
const servedState = replay(records); // after the second turn
const clone = <T,>(v: T): T => JSON.parse(JSON.stringify(v)) as T;

/** An honest incremental answer from the cached cursor to the served state. */
const incremental = (patch: Partial<SessionView> = {}): SessionView =>
  answer(clone(servedState), { after: cachedState.cursor, events: clone(records.slice(cachedState.cursor)), ...patch });

const cached = (): CachedView => cachedView(cachedState);
const entry = overviewSession();

type Outcome = "cached" | "cached-unsynchronized" | "served" | "none";

function outcome(result: CachedView | undefined, before: CachedView | undefined): Outcome {
  if (result === undefined) return "none";
  if (result === before) return "cached";
  if (result.synchronized === false && result.state === before?.state) return "cached-unsynchronized";
  expect(result.synchronized).toBe(true);
  expect(result.state).toEqual(servedState);
  return "served";
}

describe("mergeSessionView", () => {
  const cases: [string, CachedView | undefined, SessionView, Outcome][] = [
    ["an honest incremental answer", cached(), incremental(), "served"],
    ["an incremental replay from cursor 0 without a cached view", undefined, answer(clone(servedState), { after: 0, events: clone(records) }), "served"],
    ["a full answer (no after) is taken as served", cached(), answer(clone(servedState)), "served"],
    ["an answer for another owner", cached(), incremental({ session: overviewSession({ ownerId: "planet-b" }) }), "cached"],
    ["an answer for another epoch", cached(), incremental({ session: overviewSession({ epoch: 4 }) }), "cached"],
    ["an answer for another generation", cached(), incremental({ session: overviewSession({ generation: "gen-9" }) }), "cached"],
    ["a state whose binding does not match its session", cached(), incremental({ state: { ...clone(servedState), binding: { ...servedState.binding, planetId: "planet-b" } } }), "cached"],
    ["a lower cursor than the cached one", cachedView(servedState), answer(clone(cachedState)), "cached"],
    ["after differs from the cached cursor", cached(), incremental({ after: cachedState.cursor - 1 }), "cached-unsynchronized"],
    ["no events key", cached(), incremental({ events: undefined }), "cached-unsynchronized"],
    ["a tampered replay (one value differs)", cached(), incremental({ state: { ...clone(servedState), paused: true } }), "cached-unsynchronized"],
    ["a served state with one more key", cached(), incremental({ state: { ...clone(servedState), extra: null } as never }), "cached-unsynchronized"],
    ["an invalid event", cached(), incremental({ events: [{ ...clone(records[9]!), extra: 1 }, ...clone(records.slice(10))] }), "cached-unsynchronized"],
    ["an event that breaks a transition", cached(), incremental({ events: clone(records.slice(cachedState.cursor + 1)) }), "cached-unsynchronized"],
    ["a tampered replay without a cached view", undefined, answer({ ...clone(servedState), paused: true }, { after: 0, events: clone(records) }), "none"],
  ];

  test.each(cases)("%s", (_name, before, a, expected) => {
    expect(outcome(mergeSessionView(before, a, entry), before)).toBe(expected);
  });

  test("an empty events list with nothing new is a synchronized answer", () => {
    const view = mergeSessionView(cachedView(servedState, false), answer(clone(servedState), { after: servedState.cursor, events: [] }), entry);
    expect(view?.synchronized).toBe(true);
    expect(view?.state).toEqual(servedState);
  });

  test("a null state keeps the cached state and profile, not synchronized", () => {
    const before = cachedView(cachedState, true, { profile: { provider: "anthropic", model: "m" } });
    const view = mergeSessionView(before, answer(null, { profile: { provider: "openai", model: "other" } }), entry);
    expect(view?.synchronized).toBe(false);
    expect(view?.state).toBe(cachedState);
    expect(view?.profile).toEqual({ provider: "anthropic", model: "m" });
  });

  test("a null state with no cached view gives a view with no state", () => {
    const view = mergeSessionView(undefined, answer(null), entry);
    expect(view).toMatchObject({ state: null, synchronized: false });
  });

  test("a lower epoch than the cached view keeps the cached view", () => {
    const before = cachedView(cachedState, true, { session: overviewSession({ epoch: 5 }) });
    expect(mergeSessionView(before, incremental(), entry)).toBe(before);
  });

  test("a cached view of another session is forgotten", () => {
    const other = cachedView(cachedState, true, { session: overviewSession({ id: "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d" }) });
    const view = mergeSessionView(other, answer(clone(servedState), { after: 0, events: clone(records) }), entry);
    expect(view?.session.id).toBe(SESSION_ID);
    expect(view?.synchronized).toBe(true);
  });

  test("the answer's session error and jump status are kept", () => {
    const jump = { stage: "copying", safeToDisconnect: false, detail: "Copying…", destination: "Laptop", operationId: "op" };
    const view = mergeSessionView(cached(), incremental({ session: { ...overviewSession(), error: "disk full" }, jump }), entry);
    expect(view?.session.error).toBe("disk full");
    expect(view?.jump).toEqual(jump);
  });

  test("the cached view is never changed by a merge", () => {
    const before = cached();
    const snapshot = clone(before);
    mergeSessionView(before, incremental(), entry);
    mergeSessionView(before, incremental({ state: { ...clone(servedState), paused: true } }), entry);
    expect(before).toEqual(snapshot);
  });
});

describe("merging in slices", () => {
  const records = chain([bodies.activated(), ...Array.from({ length: 400 }, (_, i) => fullTurn(`t${i}`)).flat()]);
  const served = replay(records);

  test("a long first answer is merged over several tasks, to the same view as at once", async () => {
    const a = answer(served, { after: 0, events: records });
    const whole = mergeSessionView(undefined, a, overviewSession());
    const sliced = mergeSessionViewInSlices(undefined, a, overviewSession(), 0);
    expect(sliced).toBeInstanceOf(Promise);
    const view = await sliced;
    expect(view?.synchronized).toBe(true);
    expect(view).toEqual(whole);
  });

  test("a tampered long answer ends unsynchronized; a short one completes at once", async () => {
    const tampered = answer({ ...served, paused: true }, { after: 0, events: records });
    await expect(mergeSessionViewInSlices(undefined, tampered, overviewSession(), 0)).resolves.toBeUndefined();
    const idle = mergeSessionViewInSlices(cachedView(served), answer(served, { after: served.cursor, events: [] }), overviewSession());
    expect(idle).not.toBeInstanceOf(Promise);
    expect((idle as CachedView).synchronized).toBe(true);
  });
});
