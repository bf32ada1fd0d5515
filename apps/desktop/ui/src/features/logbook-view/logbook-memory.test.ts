import { expect, test } from "vitest";
import { LogbookMemory } from "./logbook-memory";

test("open tool calls are remembered for the 8 most recently used sessions", () => {
  const memory = new LogbookMemory();
  for (let i = 0; i < 8; i++) memory.setOpen(`s${i}`, "c1", true);
  // Using s0 makes it the most recent, so the ninth session drops s1.
  expect(memory.openCalls("s0").has("c1")).toBe(true);
  memory.setOpen("s8", "c1", true);
  expect(memory.openCalls("s1").has("c1")).toBe(false);
  expect(memory.openCalls("s0").has("c1")).toBe(true);
  memory.setOpen("s0", "c1", false);
  expect(memory.openCalls("s0").size).toBe(0);
});

test("scroll memory keeps offset and flag per session, and the measurements across scrolls", () => {
  const memory = new LogbookMemory();
  expect(memory.scrollOf("s")).toBeUndefined();
  memory.rememberScroll("s", 120, false);
  memory.rememberMeasurements("s", [{ key: "a", index: 0, start: 0, end: 80, size: 80, lane: 0 }]);
  memory.rememberScroll("s", 300, true);
  expect(memory.scrollOf("s")).toMatchObject({ offset: 300, following: true, measurements: [{ key: "a", size: 80 }] });
  expect(memory.scrollOf("other")).toBeUndefined();
});
