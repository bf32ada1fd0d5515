// @vitest-environment node
import { expect, test } from "vitest";
import { bodies, cachedView, chain, overviewSession } from "../../../test/unit/logbook-fixtures";
import { applyLogbookRecord } from "../../logbook/apply-record";
import type { JumpStatus } from "../../records/logbook-types";
import type { OverviewSession } from "../../records/planet-records";
import { planetOverview } from "../../../test/unit/overview-fixtures";
import { jumpBox, reviewLabel, runtimeNotice, type ShellState } from "./shell-state";

const state = applyLogbookRecord(null, chain([bodies.activated()])[0]!);

function shell(session: OverviewSession, patch: Partial<ShellState> = {}, jump?: Partial<JumpStatus>): ShellState {
  const overview = planetOverview({ sessions: [session] });
  const status = jump && { stage: "pausing", safeToDisconnect: false, detail: "Pausing the runtime…", destination: "Laptop", operationId: "op", ...jump };
  return {
    mode: "sessions",
    busy: false,
    sidebarOpen: true,
    pollRun: 0,
    overview,
    selectedSessionId: session.id,
    sessionView: cachedView(structuredClone(state), true, { session, ...(status ? { jump: status } : {}) }),
    ...patch,
  };
}

test.each([
  { name: "settled", jump: { stage: "complete", safeToDisconnect: true }, patch: {}, title: "Now on Laptop", text: "Ownership and logbook are confirmed. Safe to disconnect the source desktop." },
  { name: "settled but the overview fails", jump: { stage: "complete", safeToDisconnect: true }, patch: { overviewError: "x" }, title: "Jumping to Laptop", text: "Reconnecting and confirming the session logbook…" },
  { name: "complete, not safe yet", jump: { stage: "complete" }, patch: {}, title: "Jumping to Laptop", text: "Reconnecting and confirming the session logbook…" },
  { name: "failed", jump: { stage: "failed", detail: "The destination refused the session." }, patch: {}, title: "Jump interrupted", text: "The destination refused the session." },
  { name: "under way", jump: { stage: "pausing" }, patch: {}, title: "Jumping to Laptop", text: "Pausing the runtime…" },
])("the jump box when $name", ({ jump, patch, title, text }) => {
  const box = jumpBox(shell(overviewSession(), patch, jump));
  expect(box && { title: box.title, text: box.text }).toEqual({ title, text });
});

test("no jump status, no box; the runtime notice only without saved projects", () => {
  const s = shell(overviewSession());
  expect(jumpBox(s)).toBeUndefined();
  expect(runtimeNotice(s)).toBeUndefined();
  const { projects: _, ...legacy } = s.overview!;
  expect(runtimeNotice({ ...s, overview: legacy })).toBe("Update the planet runtime to enable saved projects.");
});

test.each([
  { patch: { phase: "archived" }, label: "View review" },
  { patch: { reviewId: "rev-1" }, label: "Resume review" },
  { patch: { reviewStarting: true }, label: "Resume review" },
  { patch: {}, label: "Review workspace" },
  { patch: { ownerId: "planet-b" }, label: "Return & review" },
])("the review button reads $label", ({ patch, label }) => {
  expect(reviewLabel(shell(overviewSession(patch)))).toBe(label);
});
