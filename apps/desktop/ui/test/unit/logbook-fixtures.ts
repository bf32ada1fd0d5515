// Builders for logbook records and views in unit tests.
import type { OverviewSession } from "../../src/records/planet-records";
import type {
  CachedView,
  LogbookBody,
  LogbookInput,
  LogbookRecord,
  LogbookState,
  SessionBinding,
  SessionView,
} from "../../src/records/logbook-types";

export const SESSION_ID = "0f5c2a9e-3b1d-4c8e-9a7f-1e2d3c4b5a69";
export const CLIENT_ID = "desk-7f3";
export const DIGEST = "7c4a8d09ca3762af61e59520943dc26494f8941b7c4a8d09ca3762af61e59520";

export const binding: SessionBinding = {
  sessionId: SESSION_ID,
  planetId: "planet-a",
  leaseEpoch: 3,
  generation: "gen-3",
  dockId: CLIENT_ID,
  runtimeDigest: DIGEST,
};

export function input(inputId: string, mode: LogbookInput["mode"] = "prompt", text = `text ${inputId}`): LogbookInput {
  return { sessionId: SESSION_ID, leaseEpoch: 3, generation: "gen-3", clientId: CLIENT_ID, inputId, text, mode };
}

export function rec(cursor: number, body: LogbookBody, b: SessionBinding = binding): LogbookRecord {
  return { schema: 1, cursor, binding: { ...b }, body };
}

/** Records from bodies, numbered from `first`. */
export function chain(bodies: LogbookBody[], first = 1, b: SessionBinding = binding): LogbookRecord[] {
  return bodies.map((body, i) => rec(first + i, body, b));
}

export const bodies = {
  activated: (): LogbookBody => ({ type: "runtime_activated" }),
  accepted: (id: string, mode: LogbookInput["mode"] = "prompt", turnId = `turn-${id}`): LogbookBody => ({
    type: "input_accepted",
    input: input(id, mode),
    turnId,
  }),
  followup: (turnId: string): LogbookBody => ({ type: "followup_started", turnId }),
  steering: (): LogbookBody => ({ type: "steering_delivered" }),
  modelStarted: (): LogbookBody => ({ type: "model_started" }),
  modelCompleted: (tools: string[] = [], text = "answer"): LogbookBody => ({
    type: "model_completed",
    response: { text, tools: tools.map((id) => ({ id, name: "read_file", arguments: "{}" })) },
  }),
  toolStarted: (callId: string): LogbookBody => ({ type: "tool_started", callId }),
  toolCompleted: (callId: string): LogbookBody => ({ type: "tool_completed", callId, text: "out", failed: false }),
  settled: (): LogbookBody => ({ type: "turn_settled" }),
  jumpRequested: (requestId: string, destination: string): LogbookBody => ({
    type: "jump_requested",
    request: { requestId, destination },
  }),
  paused: (): LogbookBody => ({ type: "paused" }),
  jumpCancelled: (requestId: string): LogbookBody => ({ type: "jump_cancelled", requestId }),
};

/** One whole turn with one tool call. */
export function fullTurn(id: string): LogbookBody[] {
  return [
    bodies.accepted(id),
    bodies.modelStarted(),
    bodies.modelCompleted([`call-${id}`]),
    bodies.toolStarted(`call-${id}`),
    bodies.toolCompleted(`call-${id}`),
    bodies.modelStarted(),
    bodies.modelCompleted(),
    bodies.settled(),
  ];
}

export function overviewSession(patch: Partial<OverviewSession> = {}): OverviewSession {
  return {
    id: SESSION_ID,
    title: "Atlas: add tests",
    origin: "/home/u/src/atlas",
    originPlanetId: "planet-a",
    ownerId: "planet-a",
    ownerName: "Studio",
    epoch: 3,
    generation: "gen-3",
    phase: "active",
    health: "healthy",
    ...patch,
  };
}

export function answer(state: LogbookState | null, patch: Partial<SessionView> = {}): SessionView {
  return { session: overviewSession(), state, profile: { provider: "openai", model: "m-large" }, ...patch };
}

export function cachedView(state: LogbookState | null, synchronized = true, patch: Partial<CachedView> = {}): CachedView {
  return { session: overviewSession(), state, profile: { provider: "openai", model: "m-large" }, synchronized, ...patch };
}
