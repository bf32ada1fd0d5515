/**
 * The session state machine: one validated logbook record at a time.
 *
 * The given state is never changed. Every container the reducer may change
 * (the state, its binding, its lists, the turn and its tool list) is copied
 * first; the entries inside the lists (messages, inputs, tool calls) are
 * never changed by anyone, so old and new state share them. That keeps a
 * replay over a long logbook linear instead of copying megabytes per record.
 */
import { HarnessError } from "./harness-error";
import type {
  LogbookInput,
  LogbookRecord,
  LogbookState,
  SessionBinding,
  ToolCall,
} from "../records/logbook-types";

function transition(condition: boolean): void {
  if (!condition) throw new HarnessError("invalid_transition");
}

function copyBinding(b: SessionBinding): SessionBinding {
  return {
    sessionId: b.sessionId,
    planetId: b.planetId,
    leaseEpoch: b.leaseEpoch,
    generation: b.generation,
    dockId: b.dockId,
    runtimeDigest: b.runtimeDigest,
  };
}

function copyInput(i: LogbookInput): LogbookInput {
  return {
    sessionId: i.sessionId,
    leaseEpoch: i.leaseEpoch,
    generation: i.generation,
    clientId: i.clientId,
    inputId: i.inputId,
    text: i.text,
    mode: i.mode,
  };
}

function copyTool(t: ToolCall): ToolCall {
  return { id: t.id, name: t.name, arguments: t.arguments };
}

function sameBinding(a: SessionBinding, b: SessionBinding): boolean {
  return (
    a.sessionId === b.sessionId &&
    a.planetId === b.planetId &&
    a.leaseEpoch === b.leaseEpoch &&
    a.generation === b.generation &&
    a.dockId === b.dockId &&
    a.runtimeDigest === b.runtimeDigest
  );
}

/** A copy of every container of the state that a record may change. */
export function copyForUpdate(state: LogbookState): LogbookState {
  const inFlight = state.inFlight;
  return {
    binding: copyBinding(state.binding),
    cursor: state.cursor,
    messages: state.messages.slice(),
    accepted: state.accepted.slice(),
    steering: state.steering.slice(),
    followups: state.followups.slice(),
    turn: state.turn
      ? { id: state.turn.id, tools: state.turn.tools.slice(), modelFinished: state.turn.modelFinished }
      : null,
    inFlight: inFlight === null || inFlight === "model" ? inFlight : { callId: inFlight.callId },
    jump: state.jump ? { requestId: state.jump.requestId, destination: state.jump.destination } : null,
    paused: state.paused,
  };
}

function freshState(record: LogbookRecord): LogbookState {
  return {
    binding: copyBinding(record.binding),
    cursor: record.cursor,
    messages: [],
    accepted: [],
    steering: [],
    followups: [],
    turn: null,
    inFlight: null,
    jump: null,
    paused: false,
  };
}

/**
 * Applies one record to a state that the caller owns (a copy made by
 * copyForUpdate or a state built by this module). Returns the state to use
 * next, which is `draft` itself except for the first record.
 */
export function applyToDraft(draft: LogbookState | null, record: LogbookRecord): LogbookState {
  transition(record.cursor === (draft ? draft.cursor + 1 : 1));
  const body = record.body;
  if (!draft) {
    transition(body.type === "runtime_activated");
    return freshState(record);
  }
  const s = draft;
  s.cursor = record.cursor;

  if (body.type === "runtime_activated") {
    // A later activation ends a jump on the destination, with the next lease.
    transition(s.inFlight === null && s.paused && s.jump !== null);
    const before = s.binding;
    const next = record.binding;
    transition(
      next.sessionId === before.sessionId &&
        next.dockId === before.dockId &&
        next.runtimeDigest === before.runtimeDigest &&
        next.planetId === s.jump!.destination &&
        next.leaseEpoch === before.leaseEpoch + 1 &&
        next.generation !== before.generation,
    );
    s.binding = copyBinding(next);
    s.jump = null;
    s.paused = false;
    return s;
  }

  transition(sameBinding(record.binding, s.binding));
  const idle = s.inFlight === null;
  const free = s.jump === null && !s.paused;

  switch (body.type) {
    case "input_accepted": {
      transition(free);
      const input = body.input;
      const b = s.binding;
      if (
        input.sessionId !== b.sessionId ||
        input.leaseEpoch !== b.leaseEpoch ||
        input.generation !== b.generation ||
        input.clientId !== b.dockId
      ) {
        throw new HarnessError("stale_runtime");
      }
      transition(!s.accepted.some((a) => a.clientId === input.clientId && a.inputId === input.inputId));
      const copy = copyInput(input);
      s.accepted.push(copy);
      if (s.turn === null && s.followups.length === 0) {
        s.turn = { id: body.turnId, tools: [], modelFinished: false };
        s.messages.push({ role: "user", text: copy.text, clientId: copy.clientId, inputId: copy.inputId });
      } else if (s.turn !== null && copy.mode === "steer") {
        s.steering.push(copy);
      } else {
        transition(copy.mode === "followup");
        s.followups.push(copy);
      }
      return s;
    }
    case "followup_started": {
      transition(s.turn === null && idle && free && s.followups.length > 0);
      const next = s.followups.shift()!;
      s.turn = { id: body.turnId, tools: [], modelFinished: false };
      s.messages.push({ role: "user", text: next.text, clientId: next.clientId, inputId: next.inputId });
      return s;
    }
    case "steering_delivered": {
      const turn = s.turn;
      transition(turn !== null && idle && free && turn.tools.length === 0 && s.steering.length > 0);
      for (const input of s.steering) {
        s.messages.push({ role: "user", text: input.text, clientId: input.clientId, inputId: input.inputId });
      }
      s.steering = [];
      turn!.modelFinished = false;
      return s;
    }
    case "model_started": {
      const turn = s.turn;
      transition(turn !== null && idle && free && !turn.modelFinished && turn.tools.length === 0);
      s.inFlight = "model";
      return s;
    }
    case "model_completed": {
      const turn = s.turn;
      transition(turn !== null && s.inFlight === "model");
      const response = body.response;
      const tools = response.tools.map(copyTool);
      s.messages.push(
        response.providerMessage === undefined
          ? { role: "assistant", text: response.text, tools }
          : { role: "assistant", text: response.text, tools, providerMessage: response.providerMessage },
      );
      turn!.tools = tools.slice();
      turn!.modelFinished = tools.length === 0;
      s.inFlight = null;
      return s;
    }
    case "tool_started": {
      const turn = s.turn;
      transition(turn !== null && idle && free && turn.tools[0]?.id === body.callId);
      s.inFlight = { callId: body.callId };
      return s;
    }
    case "tool_completed": {
      const turn = s.turn;
      const inFlight = s.inFlight;
      transition(
        turn !== null &&
          inFlight !== null &&
          inFlight !== "model" &&
          inFlight.callId === body.callId &&
          turn.tools[0]?.id === body.callId,
      );
      s.messages.push({ role: "tool", callId: body.callId, text: body.text, failed: body.failed });
      turn!.tools.shift();
      s.inFlight = null;
      return s;
    }
    case "turn_settled": {
      const turn = s.turn;
      transition(
        turn !== null && turn.modelFinished && idle && free && turn.tools.length === 0 && s.steering.length === 0,
      );
      s.turn = null;
      return s;
    }
    case "jump_requested": {
      transition(free && body.request.destination !== s.binding.planetId);
      s.jump = { requestId: body.request.requestId, destination: body.request.destination };
      return s;
    }
    case "paused": {
      transition(s.jump !== null && idle && !s.paused);
      s.paused = true;
      return s;
    }
    case "jump_cancelled": {
      transition(s.jump !== null && s.jump.requestId === body.requestId && idle);
      s.jump = null;
      s.paused = false;
      return s;
    }
  }
}

/** The state after one record; `state` is left as it was. */
export function applyLogbookRecord(state: LogbookState | null | undefined, record: LogbookRecord): LogbookState {
  return applyToDraft(state ? copyForUpdate(state) : null, record);
}
