/** The logbook record, the session state built from it and the session view answer. */
import type { ModelProfile, OverviewSession } from "./planet-records";

export type InputMode = "prompt" | "steer" | "followup";

export interface SessionBinding {
  sessionId: string;
  planetId: string;
  leaseEpoch: number;
  generation: string;
  dockId: string;
  runtimeDigest: string;
}

export interface LogbookInput {
  sessionId: string;
  leaseEpoch: number;
  generation: string;
  clientId: string;
  inputId: string;
  text: string;
  mode: InputMode;
}

export interface ToolCall {
  id: string;
  name: string;
  arguments: string;
}

export interface ModelResponse {
  text: string;
  tools: ToolCall[];
  providerMessage?: string;
}

export interface JumpRequest {
  requestId: string;
  destination: string;
}

export type LogbookBody =
  | { type: "runtime_activated" }
  | { type: "input_accepted"; input: LogbookInput; turnId: string }
  | { type: "followup_started"; turnId: string }
  | { type: "steering_delivered" }
  | { type: "model_started" }
  | { type: "model_completed"; response: ModelResponse }
  | { type: "tool_started"; callId: string }
  | { type: "tool_completed"; callId: string; text: string; failed: boolean }
  | { type: "turn_settled" }
  | { type: "jump_requested"; request: JumpRequest }
  | { type: "paused" }
  | { type: "jump_cancelled"; requestId: string };

export type LogbookBodyType = LogbookBody["type"];

export interface LogbookRecord {
  schema: 1;
  cursor: number;
  binding: SessionBinding;
  body: LogbookBody;
}

export type LogbookMessage =
  | { role: "user"; text: string; clientId: string; inputId: string }
  | { role: "assistant"; text: string; tools: ToolCall[]; providerMessage?: string }
  | { role: "tool"; callId: string; text: string; failed: boolean };

export interface Turn {
  id: string;
  tools: ToolCall[];
  modelFinished: boolean;
}

export type InFlight = null | "model" | { callId: string };

export interface LogbookState {
  binding: SessionBinding;
  cursor: number;
  messages: LogbookMessage[];
  accepted: LogbookInput[];
  steering: LogbookInput[];
  followups: LogbookInput[];
  turn: Turn | null;
  inFlight: InFlight;
  jump: JumpRequest | null;
  paused: boolean;
}

export interface JumpStatus {
  stage: string;
  safeToDisconnect: boolean;
  detail: string;
  destination: string;
  operationId: string;
}

export interface ViewSession extends OverviewSession {
  error?: string;
}

/** The answer of GET /sessions/{id}/state?after={cursor}. */
export interface SessionView {
  session: ViewSession;
  state: LogbookState | null;
  after?: number;
  events?: unknown[];
  profile?: ModelProfile;
  jump?: JumpStatus;
}

/** A session view as the interface keeps it. */
export interface CachedView extends SessionView {
  synchronized: boolean;
}
