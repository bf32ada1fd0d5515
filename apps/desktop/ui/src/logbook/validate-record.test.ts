// @vitest-environment node
import { describe, expect, test } from "vitest";
import { bodies, rec } from "../../test/unit/logbook-fixtures";
import { HarnessError } from "./harness-error";
import type { LogbookBody } from "../records/logbook-types";
import { validateLogbookRecord } from "./validate-record";

type Mutable = Record<string, any>;

/** A record of every body type, each valid. */
const valid: LogbookBody[] = [
  bodies.activated(),
  bodies.accepted("i1"),
  bodies.followup("t2"),
  bodies.steering(),
  bodies.modelStarted(),
  { type: "model_completed", response: { text: "", tools: [{ id: "c1", name: "read_file", arguments: "" }], providerMessage: "p" } },
  bodies.toolStarted("c1"),
  { type: "tool_completed", callId: "c1", text: "", failed: true },
  bodies.settled(),
  bodies.jumpRequested("r1", "planet-b"),
  bodies.paused(),
  bodies.jumpCancelled("r1"),
];

function invalidRecordError(record: unknown): unknown {
  try {
    validateLogbookRecord(record);
    return undefined;
  } catch (error) {
    return error;
  }
}

describe("validateLogbookRecord", () => {
  test.each(valid.map((body) => [body.type, body]))("accepts a valid %s record", (_type, body) => {
    expect(() => validateLogbookRecord(rec(1, body))).not.toThrow();
  });

  const input = () => rec(2, bodies.accepted("i1")) as Mutable;
  const completed = () => rec(3, valid[5]!) as Mutable;
  const jump = () => rec(4, bodies.jumpRequested("r1", "planet-b")) as Mutable;

  const mutations: [string, () => unknown][] = [
    ["not an object", () => null],
    ["an array", () => [rec(1, bodies.activated())]],
    ["an extra key on the record", () => ({ ...rec(1, bodies.activated()), extra: 1 })],
    ["an extra key on the binding", () => { const r = input(); r.binding.extra = null; return r; }],
    ["an extra key on the body", () => { const r = input(); r.body.extra = "x"; return r; }],
    ["an extra key on the input", () => { const r = input(); r.body.input.extra = 1; return r; }],
    ["an extra key on the response", () => { const r = completed(); r.body.response.extra = 1; return r; }],
    ["an extra key on a tool call", () => { const r = completed(); r.body.response.tools[0].extra = 1; return r; }],
    ["an extra key on a jump request", () => { const r = jump(); r.body.request.extra = 1; return r; }],
    ["an extra key on a bare body", () => rec(1, { type: "paused", extra: 1 } as never)],
    ["schema 2", () => ({ ...rec(1, bodies.activated()), schema: 2 })],
    ["schema as text", () => ({ ...rec(1, bodies.activated()), schema: "1" })],
    ["cursor 0", () => rec(0, bodies.activated())],
    ["cursor 1.5", () => rec(1.5, bodies.activated())],
    ["cursor 2^53", () => rec(2 ** 53, bodies.activated())],
    ["a missing cursor", () => { const r = input(); delete r.cursor; return r; }],
    ["an upper-case runtime digest", () => { const r = input(); r.binding.runtimeDigest = r.binding.runtimeDigest.toUpperCase(); return r; }],
    ["a short runtime digest", () => { const r = input(); r.binding.runtimeDigest = "abc"; return r; }],
    ["an empty dock id", () => { const r = input(); r.binding.dockId = ""; return r; }],
    ["lease epoch 0", () => { const r = input(); r.binding.leaseEpoch = 0; return r; }],
    ["a missing binding", () => { const r = input(); delete r.binding; return r; }],
    ["an unknown body type", () => rec(1, { type: "model_exploded" } as never)],
    ["a body without type", () => rec(1, {} as never)],
    ["an empty turn id", () => { const r = input(); r.body.turnId = ""; return r; }],
    ["an unknown input mode", () => { const r = input(); r.body.input.mode = "shout"; return r; }],
    ["an empty input text", () => { const r = input(); r.body.input.text = ""; return r; }],
    ["input lease epoch 1.5", () => { const r = input(); r.body.input.leaseEpoch = 1.5; return r; }],
    ["a duplicate tool id", () => { const r = completed(); r.body.response.tools.push({ id: "c1", name: "x", arguments: "" }); return r; }],
    ["an empty tool name", () => { const r = completed(); r.body.response.tools[0].name = ""; return r; }],
    ["tool arguments not a text", () => { const r = completed(); r.body.response.tools[0].arguments = {}; return r; }],
    ["an empty provider message", () => { const r = completed(); r.body.response.providerMessage = ""; return r; }],
    ["tools not a list", () => { const r = completed(); r.body.response.tools = {}; return r; }],
    ["failed not a boolean", () => rec(1, { type: "tool_completed", callId: "c1", text: "", failed: "no" } as never)],
    ["an empty destination", () => rec(1, bodies.jumpRequested("r1", ""))],
    ["an empty jump cancel id", () => rec(1, bodies.jumpCancelled(""))],
  ];

  test.each(mutations)("refuses a record with %s", (_name, make) => {
    const error = invalidRecordError(make());
    expect(error).toBeInstanceOf(HarnessError);
    expect(error).toMatchObject({ name: "HarnessError", code: "invalid_record", message: "Invalid Verdanook logbook record" });
  });
});
