import { describe, expect, test } from "vitest";
import type { LogbookMessage } from "../../records/logbook-types";
import type { PendingInput } from "../../stores/composer-store";
import { appendPendingRow, logbookRows, type AssistantRow } from "./logbook-rows";

const user = (inputId: string, text = `ask ${inputId}`, clientId = "desk"): LogbookMessage => ({ role: "user", text, clientId, inputId });
const assistant = (text: string, calls: string[] = [], args = "{}"): LogbookMessage => ({
  role: "assistant",
  text,
  tools: calls.map((id) => ({ id, name: "read_file", arguments: args })),
});
const tool = (callId: string, text = "out", failed = false): LogbookMessage => ({ role: "tool", callId, text, failed });

describe("logbookRows", () => {
  test("a tool result of an assistant's call shows only inside that call's activity", () => {
    const rows = logbookRows([user("i1"), assistant("looking", ["c1", "c2"]), tool("c1", "file text"), tool("orphan", "x", true)]);
    expect(rows.map((r) => r.id)).toEqual(["input:desk:i1", "assistant:1", "tool:orphan"]);
    const activities = (rows[1] as AssistantRow).activities;
    expect(activities.map((a) => [a.call.id, a.result && { text: a.result.text, failed: a.result.failed }])).toEqual([
      ["c1", { text: "file text", failed: false }],
      ["c2", undefined],
    ]);
  });

  test("a call id reused by a later turn pairs with its own call", () => {
    const rows = logbookRows([assistant("a", ["c1"]), tool("c1", "first"), assistant("b", ["c1"]), tool("c1", "second")]);
    expect(rows.map((r) => (r as AssistantRow).activities[0]!.result!.text)).toEqual(["first", "second"]);
  });

  test("a logbook that changed nothing returns the previous list itself", () => {
    const messages = [user("i1"), assistant("a", ["c1"]), tool("c1")];
    const first = logbookRows(messages);
    // States share their messages: a new list of the same messages, or equal copies.
    expect(logbookRows([...messages], first)).toBe(first);
    expect(logbookRows(structuredClone(messages), first)).toBe(first);
    expect(logbookRows([], [])).toEqual([]);
  });

  test("unchanged rows are reused and changed rows are new", () => {
    const before = logbookRows([user("i1"), assistant("a", ["c1"])]);
    const cases: [string, LogbookMessage[], boolean[]][] = [
      ["a result arrives", [user("i1"), assistant("a", ["c1"]), tool("c1")], [true, false]],
      ["a row is added", [user("i1"), assistant("a", ["c1"]), user("i2")], [true, true, false]],
      ["the arguments change", [user("i1"), assistant("a", ["c1"], '{"path":"x"}')], [true, false]],
      ["the text changes", [user("i1"), assistant("b", ["c1"])], [true, false]],
      ["a user text changes", [user("i1", "other"), assistant("a", ["c1"])], [false, true]],
    ];
    for (const [name, messages, reused] of cases) {
      const after = logbookRows(messages, before);
      expect(after, name).not.toBe(before);
      expect(after.map((row, i) => row === before[i]), name).toEqual(reused);
    }
  });

  test("a tool row is reused only while its failure is the same", () => {
    const before = logbookRows([tool("x", "t", false)]);
    expect(logbookRows([tool("x", "t", true)], before)[0]).not.toBe(before[0]);
    expect(logbookRows([tool("x", "t", false)], before)).toBe(before);
  });
});

describe("appendPendingRow", () => {
  const pending = (status: PendingInput["status"], id = "p1"): PendingInput => ({ id, text: "hello", mode: "prompt", status });

  test("shows an unconfirmed input once, until the logbook lists it", () => {
    const rows = logbookRows([user("i1")]);
    for (const status of ["sending", "uncertain", "accepted"] as const) {
      const shown = appendPendingRow(rows, pending(status), "desk");
      expect(shown.map((r) => [r.id, r.message.role === "user" && "pending" in r && r.pending])).toEqual([
        ["input:desk:i1", false],
        ["input:desk:p1", true],
      ]);
    }
    const listed = logbookRows([user("i1"), user("p1", "hello")]);
    expect(appendPendingRow(listed, pending("accepted"), "desk")).toBe(listed);
  });

  test("a queued first message, no pending input, or another desktop's row with the id", () => {
    const rows = logbookRows([user("i1")]);
    expect(appendPendingRow(rows, pending("queued"), "desk")).toBe(rows);
    expect(appendPendingRow(rows, undefined, "desk")).toBe(rows);
    const otherDesk = logbookRows([user("p1", "hello", "desk-other")]);
    expect(appendPendingRow(otherDesk, pending("sending"), "desk")).toHaveLength(2);
  });

  test("the pending row gives way to the real one without reusing the pending object", () => {
    const rows = logbookRows([]);
    const shown = appendPendingRow(rows, pending("accepted"), "desk");
    const real = logbookRows([user("p1", "hello")], rows);
    expect(real[0]).not.toBe(shown[0]);
    expect(real[0]).toMatchObject({ id: "input:desk:p1", pending: false });
  });
});
