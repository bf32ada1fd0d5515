// The fake planet's logbook: it writes the records of a session and keeps
// the served state beside them by its own bookkeeping. It shares no code
// with the interface's state machine, so a fault there cannot hide behind
// the fake: the page replays these records and must arrive at this state.

export const RUNTIME_DIGEST = "7c4a8d09ca3762af61e59520943dc26494f8941b7c4a8d09ca3762af61e59520";

const clone = (value) => JSON.parse(JSON.stringify(value));

export class FakeLogbook {
  constructor(binding) {
    this.records = [];
    this.binding = { ...binding, runtimeDigest: binding.runtimeDigest ?? RUNTIME_DIGEST };
    this.state = null;
    this.turnCounter = 0;
    this.modelCalls = 0;
    // Texts the model answers with next, each as a whole answer without tools (tests with big data).
    this.scriptedAnswers = [];
  }

  get cursor() {
    return this.records.length;
  }

  push(body, binding = this.binding) {
    const record = { schema: 1, cursor: this.records.length + 1, binding: { ...binding }, body };
    this.records.push(record);
    if (this.state) this.state.cursor = record.cursor;
    return record;
  }

  activate() {
    this.push({ type: "runtime_activated" });
    this.state = {
      binding: { ...this.binding },
      cursor: this.records.length,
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

  /** Accepts an input once per (clientId, inputId); returns false for a repeat. */
  accept(input) {
    const s = this.state;
    if (s.accepted.some((a) => a.clientId === input.clientId && a.inputId === input.inputId)) return false;
    const turnId = `turn-${++this.turnCounter}`;
    const copy = {
      sessionId: input.sessionId,
      leaseEpoch: input.leaseEpoch,
      generation: input.generation,
      clientId: input.clientId,
      inputId: input.inputId,
      text: input.text,
      mode: input.mode,
    };
    this.push({ type: "input_accepted", input: copy, turnId });
    s.accepted.push({ ...copy });
    if (!s.turn && s.followups.length === 0) {
      s.turn = { id: turnId, tools: [], modelFinished: false };
      s.messages.push({ role: "user", text: copy.text, clientId: copy.clientId, inputId: copy.inputId });
    } else if (s.turn && copy.mode === "steer") {
      s.steering.push({ ...copy });
    } else {
      s.followups.push({ ...copy });
    }
    return true;
  }

  requestJump(requestId, destination) {
    this.push({ type: "jump_requested", request: { requestId, destination } });
    this.state.jump = { requestId, destination };
  }

  cancelJump() {
    const requestId = this.state.jump.requestId;
    this.push({ type: "jump_cancelled", requestId });
    this.state.jump = null;
    this.state.paused = false;
  }

  /**
   * Writes the next record the session would write by itself, if any.
   * Returns the body type written, or null when the session is idle.
   */
  step() {
    const s = this.state;
    if (!s) return null;
    if (s.inFlight === "model") return this.completeModel();
    if (s.inFlight) return this.completeTool();
    if (s.jump && !s.paused) {
      this.push({ type: "paused" });
      s.paused = true;
      return "paused";
    }
    if (s.paused) return null; // the jump's activation is written by the planet's jump stage
    if (s.turn) {
      const turn = s.turn;
      if (turn.tools.length > 0) {
        const callId = turn.tools[0].id;
        this.push({ type: "tool_started", callId });
        s.inFlight = { callId };
        return "tool_started";
      }
      if (s.steering.length > 0) {
        this.push({ type: "steering_delivered" });
        for (const input of s.steering) {
          s.messages.push({ role: "user", text: input.text, clientId: input.clientId, inputId: input.inputId });
        }
        s.steering = [];
        turn.modelFinished = false;
        return "steering_delivered";
      }
      if (!turn.modelFinished) {
        this.push({ type: "model_started" });
        s.inFlight = "model";
        return "model_started";
      }
      this.push({ type: "turn_settled" });
      s.turn = null;
      return "turn_settled";
    }
    if (s.followups.length > 0) {
      const next = s.followups.shift();
      const turnId = `turn-${++this.turnCounter}`;
      this.push({ type: "followup_started", turnId });
      s.turn = { id: turnId, tools: [], modelFinished: false };
      s.messages.push({ role: "user", text: next.text, clientId: next.clientId, inputId: next.inputId });
      return "followup_started";
    }
    return null;
  }

  completeModel() {
    const s = this.state;
    const call = ++this.modelCalls;
    const scripted = this.scriptedAnswers.shift();
    // The first answer of a turn asks for a file; the second one finishes.
    const withTools = scripted === undefined && s.turn.tools.length === 0 && !s.messages.at(-1)?.role?.startsWith("tool");
    const tools = withTools
      ? [{ id: `call-${call}`, name: "read_file", arguments: JSON.stringify({ path: "src/app.ts" }) }]
      : [];
    const text = scripted ?? (withTools
      ? "Let me read the entry point first."
      : [
          "Done. Summary:",
          "",
          "| file | change |",
          "| --- | --- |",
          "| `src/app.ts` | tests added |",
          "",
          "```ts",
          "export const answer = 42;",
          "```",
          "",
          "See [the guide](https://example.com/guide).",
        ].join("\n"));
    const response = { text, tools };
    this.push({ type: "model_completed", response: clone(response) });
    s.messages.push({ role: "assistant", text, tools: clone(tools) });
    s.turn.tools = clone(tools);
    s.turn.modelFinished = tools.length === 0;
    s.inFlight = null;
    return "model_completed";
  }

  completeTool() {
    const s = this.state;
    const callId = s.inFlight.callId;
    const text = "export function main() {\n  return 1;\n}\n";
    this.push({ type: "tool_completed", callId, text, failed: false });
    s.messages.push({ role: "tool", callId, text, failed: false });
    s.turn.tools.shift();
    s.inFlight = null;
    return "tool_completed";
  }

  /** Ends a jump on the destination with the next lease. */
  activateOn(planetId, generation) {
    const s = this.state;
    this.binding = { ...this.binding, planetId, leaseEpoch: this.binding.leaseEpoch + 1, generation };
    this.push({ type: "runtime_activated" });
    s.binding = { ...this.binding };
    s.jump = null;
    s.paused = false;
  }

  /** Runs steps until the session is idle (bounded). */
  settle(limit = 100) {
    for (let i = 0; i < limit; i++) if (this.step() === null) return;
  }

  snapshot() {
    return clone(this.state);
  }
}
