/**
 * The closed schema of a logbook record. Every object has a fixed key set;
 * the checks run in a fixed order and the first broken rule fails the
 * record with "invalid_record".
 */
import { HarnessError } from "./harness-error";
import type { LogbookRecord } from "../records/logbook-types";

type Obj = Record<string, unknown>;

const RECORD_KEYS = ["schema", "cursor", "binding", "body"];
const BINDING_KEYS = ["sessionId", "planetId", "leaseEpoch", "generation", "dockId", "runtimeDigest"];
const INPUT_KEYS = ["sessionId", "leaseEpoch", "generation", "clientId", "inputId", "text", "mode"];
const RESPONSE_KEYS = ["text", "tools", "providerMessage"];
const TOOL_KEYS = ["id", "name", "arguments"];
const REQUEST_KEYS = ["requestId", "destination"];
const BARE_TYPES = new Set(["runtime_activated", "steering_delivered", "model_started", "turn_settled", "paused"]);
const DIGEST = /^[0-9a-f]{64}$/;

function invalid(): never {
  throw new HarnessError("invalid_record");
}

function require(condition: boolean): void {
  if (!condition) invalid();
}

function isObj(value: unknown): value is Obj {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function closed(value: Obj, allowed: readonly string[]): void {
  for (const key of Object.keys(value)) if (!allowed.includes(key)) invalid();
}

function nonEmpty(value: unknown): boolean {
  return typeof value === "string" && value.length > 0;
}

function counter(value: unknown): boolean {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 1;
}

function checkInput(value: unknown): void {
  require(isObj(value));
  const input = value as Obj;
  closed(input, INPUT_KEYS);
  for (const key of ["sessionId", "generation", "clientId", "inputId", "text"]) require(nonEmpty(input[key]));
  require(counter(input.leaseEpoch));
  require(input.mode === "prompt" || input.mode === "steer" || input.mode === "followup");
}

function checkResponse(value: unknown): void {
  require(isObj(value));
  const response = value as Obj;
  closed(response, RESPONSE_KEYS);
  require(typeof response.text === "string");
  require(response.providerMessage === undefined || nonEmpty(response.providerMessage));
  require(Array.isArray(response.tools));
  const ids = new Set<string>();
  for (const tool of response.tools as unknown[]) {
    require(isObj(tool));
    const call = tool as Obj;
    closed(call, TOOL_KEYS);
    require(nonEmpty(call.id) && nonEmpty(call.name) && typeof call.arguments === "string");
    require(!ids.has(call.id as string));
    ids.add(call.id as string);
  }
}

function checkBody(value: unknown): void {
  require(isObj(value));
  const body = value as Obj;
  const type = body.type;
  if (typeof type === "string" && BARE_TYPES.has(type)) {
    closed(body, ["type"]);
    return;
  }
  switch (type) {
    case "input_accepted":
      closed(body, ["type", "input", "turnId"]);
      checkInput(body.input);
      require(nonEmpty(body.turnId));
      return;
    case "followup_started":
      closed(body, ["type", "turnId"]);
      require(nonEmpty(body.turnId));
      return;
    case "model_completed":
      closed(body, ["type", "response"]);
      checkResponse(body.response);
      return;
    case "tool_started":
      closed(body, ["type", "callId"]);
      require(nonEmpty(body.callId));
      return;
    case "tool_completed":
      closed(body, ["type", "callId", "text", "failed"]);
      require(nonEmpty(body.callId) && typeof body.text === "string" && typeof body.failed === "boolean");
      return;
    case "jump_requested": {
      closed(body, ["type", "request"]);
      require(isObj(body.request));
      const request = body.request as Obj;
      closed(request, REQUEST_KEYS);
      require(nonEmpty(request.requestId) && nonEmpty(request.destination));
      return;
    }
    case "jump_cancelled":
      closed(body, ["type", "requestId"]);
      require(nonEmpty(body.requestId));
      return;
    default:
      invalid();
  }
}

export function validateLogbookRecord(record: unknown): asserts record is LogbookRecord {
  require(isObj(record));
  const r = record as Obj;
  closed(r, RECORD_KEYS);
  require(r.schema === 1);
  require(counter(r.cursor));

  require(isObj(r.binding));
  const binding = r.binding as Obj;
  closed(binding, BINDING_KEYS);
  for (const key of ["sessionId", "planetId", "generation", "dockId"]) require(nonEmpty(binding[key]));
  require(counter(binding.leaseEpoch));
  require(typeof binding.runtimeDigest === "string" && DIGEST.test(binding.runtimeDigest));

  checkBody(r.body);
}
