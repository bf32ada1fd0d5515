// @vitest-environment node
import fc from "fast-check";
import { describe, expect, test } from "vitest";
import { binding, bodies, chain, fullTurn, input, rec } from "../../test/unit/logbook-fixtures";
import { applyLogbookRecord } from "./apply-record";
import { HarnessError } from "./harness-error";
import type { LogbookBody, LogbookRecord, LogbookState } from "../records/logbook-types";

function replay(records: LogbookRecord[], from: LogbookState | null = null): LogbookState | null {
  let state = from;
  for (const record of records) state = applyLogbookRecord(state, record);
  return state;
}

function failure(run: () => unknown): string | undefined {
  try {
    run();
    return undefined;
  } catch (error) {
    expect(error).toBeInstanceOf(HarnessError);
    return (error as HarnessError).code;
  }
}

/** Applies every body but the last, then reports how the last one fares. */
function lastStep(steps: LogbookBody[]): string {
  const records = chain(steps);
  const state = replay(records.slice(0, -1));
  return failure(() => applyLogbookRecord(state, records.at(-1)!)) ?? "ok";
}

const { activated, accepted, followup, steering, modelStarted, modelCompleted, toolStarted, toolCompleted, settled } = bodies;

describe("applyLogbookRecord sequences", () => {
  const cases: [string, LogbookBody[], string][] = [
    ["the first record must be an activation", [accepted("i1")], "invalid_transition"],
    ["a whole turn with a tool", [activated(), ...fullTurn("i1")], "ok"],
    ["steer with no turn running starts a turn", [activated(), accepted("i1", "steer")], "ok"],
    ["prompt while a turn runs", [activated(), accepted("i1"), accepted("i2", "prompt")], "invalid_transition"],
    ["steer while a turn runs", [activated(), accepted("i1"), accepted("i2", "steer")], "ok"],
    ["followup while a turn runs", [activated(), accepted("i1"), accepted("i2", "followup")], "ok"],
    [
      "steer with no turn but a queued follow-up",
      [activated(), ...fullTurn("i1").slice(0, 1), accepted("i2", "followup"), ...fullTurn("i1").slice(1), accepted("i3", "steer")],
      "invalid_transition",
    ],
    ["the same client and input id twice", [activated(), ...fullTurn("i1"), accepted("i1")], "invalid_transition"],
    ["a follow-up starts after the turn settles", [activated(), accepted("i1"), accepted("i2", "followup"), modelStarted(), modelCompleted(), settled(), followup("t2")], "ok"],
    ["a follow-up cannot start while a turn runs", [activated(), accepted("i1"), accepted("i2", "followup"), followup("t2")], "invalid_transition"],
    ["a follow-up needs a queued input", [activated(), followup("t2")], "invalid_transition"],
    ["model completed with no tools lets the turn settle", [activated(), accepted("i1"), modelStarted(), modelCompleted(), settled()], "ok"],
    ["the turn cannot settle before the model finished", [activated(), accepted("i1"), settled()], "invalid_transition"],
    ["the turn cannot settle while a tool is pending", [activated(), accepted("i1"), modelStarted(), modelCompleted(["c1"]), settled()], "invalid_transition"],
    ["the model cannot start while a tool is pending", [activated(), accepted("i1"), modelStarted(), modelCompleted(["c1"]), modelStarted()], "invalid_transition"],
    ["tools start in order", [activated(), accepted("i1"), modelStarted(), modelCompleted(["c1", "c2"]), toolStarted("c2")], "invalid_transition"],
    [
      "two tools, each started and completed in order",
      [activated(), accepted("i1"), modelStarted(), modelCompleted(["c1", "c2"]), toolStarted("c1"), toolCompleted("c1"), toolStarted("c2"), toolCompleted("c2"), modelStarted()],
      "ok",
    ],
    ["a tool completes only while in flight", [activated(), accepted("i1"), modelStarted(), modelCompleted(["c1"]), toolCompleted("c1")], "invalid_transition"],
    ["model completed without a model in flight", [activated(), accepted("i1"), modelCompleted()], "invalid_transition"],
    ["the model cannot start twice", [activated(), accepted("i1"), modelStarted(), modelStarted()], "invalid_transition"],
    ["steering is delivered between model calls", [activated(), accepted("i1"), accepted("i2", "steer"), steering(), modelStarted()], "ok"],
    ["the turn cannot settle with steering undelivered", [activated(), accepted("i1"), modelStarted(), accepted("i2", "steer"), modelCompleted(), settled()], "invalid_transition"],
    ["steering needs a steering input", [activated(), accepted("i1"), steering()], "invalid_transition"],
    ["pausing needs a jump", [activated(), bodies.paused()], "invalid_transition"],
    ["no input while a jump is pending", [activated(), bodies.jumpRequested("r1", "planet-b"), accepted("i1")], "invalid_transition"],
    ["a jump to the current owner", [activated(), bodies.jumpRequested("r1", "planet-a")], "invalid_transition"],
    ["a cancel with another request id", [activated(), bodies.jumpRequested("r1", "planet-b"), bodies.jumpCancelled("r2")], "invalid_transition"],
    ["a cancel ends the pause", [activated(), bodies.jumpRequested("r1", "planet-b"), bodies.paused(), bodies.jumpCancelled("r1"), accepted("i1")], "ok"],
    ["the model cannot start while paused", [activated(), accepted("i1"), bodies.jumpRequested("r1", "planet-b"), bodies.paused(), modelStarted()], "invalid_transition"],
    ["pausing waits for the model", [activated(), accepted("i1"), modelStarted(), bodies.jumpRequested("r1", "planet-b"), bodies.paused()], "invalid_transition"],
  ];

  test.each(cases)("%s", (_name, steps, outcome) => {
    expect(lastStep(steps)).toBe(outcome);
  });

  test("a gap in cursors is an invalid transition", () => {
    const state = applyLogbookRecord(null, rec(1, activated()));
    expect(failure(() => applyLogbookRecord(state, rec(3, accepted("i1"))))).toBe("invalid_transition");
  });

  test("a record with another binding is an invalid transition", () => {
    const state = applyLogbookRecord(null, rec(1, activated()));
    expect(failure(() => applyLogbookRecord(state, rec(2, accepted("i1"), { ...binding, generation: "gen-9" })))).toBe(
      "invalid_transition",
    );
  });

  const staleInputs: [string, Partial<ReturnType<typeof input>>][] = [
    ["another session", { sessionId: "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d" }],
    ["an older lease epoch", { leaseEpoch: 2 }],
    ["another generation", { generation: "gen-2" }],
    ["another desktop", { clientId: "desk-other" }],
  ];
  test.each(staleInputs)("an input of %s is stale", (_name, patch) => {
    const state = applyLogbookRecord(null, rec(1, activated()));
    const body: LogbookBody = { type: "input_accepted", input: { ...input("i1"), ...patch }, turnId: "t1" };
    expect(failure(() => applyLogbookRecord(state, rec(2, body)))).toBe("stale_runtime");
  });

  test("a whole turn builds the timeline and the lists", () => {
    const state = replay(chain([activated(), accepted("i1"), accepted("i2", "steer"), accepted("i3", "followup"), ...fullTurn("i1").slice(1, 5), steering(), modelStarted(), modelCompleted(), settled()]))!;
    expect(state.messages.map((m) => m.role)).toEqual(["user", "assistant", "tool", "user", "assistant"]);
    expect(state.accepted.map((a) => a.inputId)).toEqual(["i1", "i2", "i3"]);
    expect(state.steering).toEqual([]);
    expect(state.followups.map((f) => f.inputId)).toEqual(["i3"]);
    expect(state.turn).toBeNull();
    expect(state.inFlight).toBeNull();
    expect(state.cursor).toBe(12);
    // No key holds undefined: a response without providerMessage has no such key.
    expect(Object.keys(state.messages[1]!)).toEqual(["role", "text", "tools"]);
  });
});

describe("the end of a jump", () => {
  const jumped = { ...binding, planetId: "planet-b", leaseEpoch: 4, generation: "gen-4" };
  const paused = () =>
    replay(chain([activated(), bodies.jumpRequested("r1", "planet-b"), bodies.paused()]));

  test("an activation with the next lease on the destination ends the jump", () => {
    const state = applyLogbookRecord(paused(), rec(4, activated(), jumped));
    expect(state.binding).toEqual(jumped);
    expect(state.jump).toBeNull();
    expect(state.paused).toBe(false);
  });

  const broken: [string, Partial<typeof jumped>][] = [
    ["another destination", { planetId: "planet-c" }],
    ["the same lease epoch", { leaseEpoch: 3 }],
    ["a lease epoch two ahead", { leaseEpoch: 5 }],
    ["the same generation", { generation: "gen-3" }],
    ["another dock", { dockId: "desk-other" }],
    ["another runtime digest", { runtimeDigest: "0".repeat(64) }],
    ["another session", { sessionId: "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d" }],
  ];
  test.each(broken)("an activation with %s is invalid", (_name, patch) => {
    expect(failure(() => applyLogbookRecord(paused(), rec(4, activated(), { ...jumped, ...patch })))).toBe(
      "invalid_transition",
    );
  });

  test("an activation before the pause is invalid", () => {
    const requested = replay(chain([activated(), bodies.jumpRequested("r1", "planet-b")]));
    expect(failure(() => applyLogbookRecord(requested, rec(3, activated(), jumped)))).toBe("invalid_transition");
  });

  test("an activation without a jump is invalid", () => {
    const plain = replay(chain([activated()]));
    expect(failure(() => applyLogbookRecord(plain, rec(2, activated(), jumped)))).toBe("invalid_transition");
  });
});

describe("the reducer never changes its input", () => {
  // Random streams built from a small alphabet of bodies: many are invalid
  // transitions, which must leave the input untouched as well.
  const body = fc.oneof(
    fc.constantFrom<LogbookBody>(
      modelStarted(),
      modelCompleted(),
      modelCompleted(["c1"]),
      toolStarted("c1"),
      toolCompleted("c1"),
      steering(),
      settled(),
      bodies.jumpRequested("r1", "planet-b"),
      bodies.paused(),
      bodies.jumpCancelled("r1"),
    ),
    fc.tuple(fc.constantFrom("prompt", "steer", "followup" as const), fc.integer({ min: 1, max: 6 })).map(
      ([mode, n]) => accepted(`i${n}`, mode as "prompt"),
    ),
    fc.integer({ min: 1, max: 3 }).map((n) => followup(`tf${n}`)),
  );

  test("property: state and record are unchanged after every application", () => {
    fc.assert(
      fc.property(fc.array(body, { maxLength: 40 }), (steps) => {
        let state: LogbookState = applyLogbookRecord(null, rec(1, activated()));
        for (const step of steps) {
          const record = rec(state.cursor + 1, step);
          const stateBefore = structuredClone(state);
          const recordBefore = structuredClone(record);
          let next: LogbookState | undefined;
          try {
            next = applyLogbookRecord(state, record);
          } catch (error) {
            expect(error).toBeInstanceOf(HarnessError);
          }
          expect(state).toEqual(stateBefore);
          expect(record).toEqual(recordBefore);
          if (next) {
            expect(next).not.toBe(state);
            state = next;
          }
        }
      }),
      { numRuns: 300 },
    );
  });
});
