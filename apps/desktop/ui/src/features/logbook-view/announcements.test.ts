import { expect, test } from "vitest";
import type { LogbookMessage } from "../../records/logbook-types";
import { AnnouncementTracker, announcementText } from "./announcements";

const u: LogbookMessage = { role: "user", text: "hi", clientId: "c", inputId: "i" };
const a = (text: string): LogbookMessage => ({ role: "assistant", text, tools: [] });
const t = (failed: boolean): LogbookMessage => ({ role: "tool", callId: "c1", text: "x", failed });

test("new messages other than the user's, in one text cut to 4000 characters", () => {
  expect(announcementText([u, a("done"), t(false), t(true), u], 0)).toBe("Verdanook: done\nTool completed.\nTool failed.");
  expect(announcementText([a("old"), a("new")], 1)).toBe("Verdanook: new");
  expect(announcementText([a("y".repeat(5000))], 0)).toHaveLength(4000);
});

test("what a session held when opened is not read out, only what joins it later", () => {
  const tracker = new AnnouncementTracker();
  const restored = [u, a("one"), a("two")];
  expect(tracker.next(restored.slice(0, 1), false)).toBe("");
  // The first synchronized view brings the whole logbook: a new baseline.
  expect(tracker.next(restored, true)).toBe("");
  expect(tracker.next(restored, true)).toBe("");
  expect(tracker.next([...restored, u, a("three")], true)).toBe("Verdanook: three");
  // A later loss of synchronization takes no new baseline.
  expect(tracker.next([...restored, u, a("three"), t(true)], false)).toBe("Tool failed.");
});
