/**
 * The shape check of a state answer at the boundary. A state whose fields
 * the views read have the wrong types fails the request; the records in
 * `events` are left to the validator, whose failure only unsynchronizes.
 */
import { checkModelProfile, checkOverviewSession } from "./planet-records";
import {
  array,
  bool,
  integer,
  isObject,
  MalformedAnswer,
  object,
  optional,
  text,
} from "./shape";
import type { LogbookState, SessionView } from "./logbook-types";

function checkBinding(value: unknown, what: string): void {
  const b = object(value, what);
  for (const key of ["sessionId", "planetId", "generation", "dockId", "runtimeDigest"]) text(b[key], `${what}.${key}`);
  integer(b.leaseEpoch, `${what}.leaseEpoch`);
}

function checkInputs(value: unknown, what: string): void {
  const items = array(value, what);
  for (let i = 0; i < items.length; i++) {
    const input = object(items[i], `${what}[${i}]`);
    for (const key of ["sessionId", "generation", "clientId", "inputId", "text", "mode"]) text(input[key], `${what}[${i}].${key}`);
    integer(input.leaseEpoch, `${what}[${i}].leaseEpoch`);
  }
}

function checkTools(value: unknown, what: string): void {
  const items = array(value, what);
  for (let i = 0; i < items.length; i++) {
    const tool = object(items[i], `${what}[${i}]`);
    text(tool.id, `${what}[${i}].id`);
    text(tool.name, `${what}[${i}].name`);
    text(tool.arguments, `${what}[${i}].arguments`);
  }
}

function checkMessages(value: unknown, what: string): void {
  const items = array(value, what);
  for (let i = 0; i < items.length; i++) {
    const m = items[i];
    const at = `${what}[${i}]`;
    if (!isObject(m)) throw new MalformedAnswer(`${at} is not an object`);
    text(m.text, `${at}.text`);
    switch (m.role) {
      case "user":
        text(m.clientId, `${at}.clientId`);
        text(m.inputId, `${at}.inputId`);
        break;
      case "assistant":
        checkTools(m.tools, `${at}.tools`);
        optional(m.providerMessage, text, `${at}.providerMessage`);
        break;
      case "tool":
        text(m.callId, `${at}.callId`);
        bool(m.failed, `${at}.failed`);
        break;
      default:
        throw new MalformedAnswer(`${at}.role is not a known role`);
    }
  }
}

export function checkLogbookState(value: unknown, what = "state"): LogbookState {
  const s = object(value, what);
  checkBinding(s.binding, `${what}.binding`);
  integer(s.cursor, `${what}.cursor`);
  checkMessages(s.messages, `${what}.messages`);
  checkInputs(s.accepted, `${what}.accepted`);
  checkInputs(s.steering, `${what}.steering`);
  checkInputs(s.followups, `${what}.followups`);
  if (s.turn !== null) {
    const turn = object(s.turn, `${what}.turn`);
    text(turn.id, `${what}.turn.id`);
    checkTools(turn.tools, `${what}.turn.tools`);
    bool(turn.modelFinished, `${what}.turn.modelFinished`);
  }
  if (s.inFlight !== null && s.inFlight !== "model") text(object(s.inFlight, `${what}.inFlight`).callId, `${what}.inFlight.callId`);
  if (s.jump !== null) {
    const jump = object(s.jump, `${what}.jump`);
    text(jump.requestId, `${what}.jump.requestId`);
    text(jump.destination, `${what}.jump.destination`);
  }
  bool(s.paused, `${what}.paused`);
  return s as unknown as LogbookState;
}

export function checkSessionView(value: unknown): SessionView {
  const v = object(value, "session view");
  const session = checkOverviewSession(v.session, "session view.session");
  optional((session as { error?: unknown }).error, text, "session view.session.error");
  if (v.state !== null) checkLogbookState(v.state, "session view.state");
  optional(v.after, integer, "session view.after");
  optional(v.events, array, "session view.events");
  optional(v.profile, checkModelProfile, "session view.profile");
  if (v.jump !== undefined) {
    const jump = object(v.jump, "session view.jump");
    text(jump.stage, "session view.jump.stage");
    bool(jump.safeToDisconnect, "session view.jump.safeToDisconnect");
    text(jump.detail, "session view.jump.detail");
    text(jump.destination, "session view.jump.destination");
    text(jump.operationId, "session view.jump.operationId");
  }
  return v as unknown as SessionView;
}
