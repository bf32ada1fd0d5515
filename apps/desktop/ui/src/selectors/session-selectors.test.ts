// @vitest-environment node
import { describe, expect, test } from "vitest";
import { bodies, CLIENT_ID, cachedView, chain, overviewSession, SESSION_ID } from "../../test/unit/logbook-fixtures";
import { applyLogbookRecord } from "../logbook/apply-record";
import type { PlanetOverview } from "../records/planet-records";
import { connection, inputLocked, locked, shownSession, shownView, type SessionDeckState } from "./session-selectors";

const OTHER_ID = "1a2b3c4d-0000-4000-8000-000000000002";
const state = applyLogbookRecord(null, chain([bodies.activated()])[0]!);

const overview: PlanetOverview = {
  self: { id: "planet-a", name: "Studio" },
  clientId: CLIENT_ID,
  credentials: {},
  runtime: { ready: true, detail: "" },
  sessions: [overviewSession(), overviewSession({ id: OTHER_ID, title: "Other" })],
  planets: [],
};

// A shown, synchronized session on this desktop, nothing failing.
const base: SessionDeckState = {
  overview,
  selectedSessionId: SESSION_ID,
  sessionView: cachedView(state, true, { session: { ...overviewSession({ title: "old title" }), error: "disk full" } }),
  busy: false,
};

describe("shownView", () => {
  const hidden: [string, Partial<SessionDeckState>][] = [
    ["before any overview", { overview: undefined }],
    ["with nothing selected", { selectedSessionId: undefined }],
    ["before the state answer", { sessionView: undefined }],
    ["when the selection is no longer listed", { overview: { ...overview, sessions: [overview.sessions[1]!] } }],
    ["while the view still belongs to the previous selection", { selectedSessionId: OTHER_ID }],
  ];
  test.each(hidden)("nothing is shown %s", (_name, patch) => {
    expect(shownView({ ...base, ...patch })).toBeUndefined();
  });

  test("the overview entry wins over the state answer's session, whose error stays", () => {
    const view = shownView(base)!;
    expect(view.session.title).toBe("Atlas: add tests");
    expect(view.session.error).toBe("disk full");
    expect(view.state).toBe(base.sessionView!.state);
    expect(shownSession(base)).toBe(overview.sessions[0]);
    expect(base.sessionView!.session.title).toBe("old title");
  });
});

describe("locked and connection", () => {
  const cases: [string, Partial<SessionDeckState>, boolean, string][] = [
    ["nothing failing", {}, false, "Connected"],
    ["an action running", { busy: true }, true, "Input paused"],
    ["a failing overview", { overviewError: "planet is resting" }, true, "Input paused"],
    ["a failing state poll", { sessionError: "timed out" }, true, "Input paused"],
    ["an unsynchronized view", { sessionView: { ...base.sessionView!, synchronized: false } }, false, "Reconnecting"],
    ["another desktop in control", { overview: { ...overview, clientId: "desk-other" } }, false, "Read only, another desktop controls this session"],
    ["an archived session", { overview: { ...overview, sessions: [overviewSession({ phase: "archived" })] } }, false, "Archived"],
    ["no shown session", { selectedSessionId: undefined }, false, ""],
    ["no shown session while busy", { selectedSessionId: undefined, busy: true }, true, ""],
  ];
  test.each(cases)("%s", (_name, patch, isLocked, text) => {
    const s = { ...base, ...patch };
    expect(locked(s)).toBe(isLocked);
    expect(connection(s)).toBe(text);
  });
});

describe("inputLocked", () => {
  const open = cachedView(state);
  const cases: [string, Parameters<typeof inputLocked>[0], boolean][] = [
    ["an open session on this desktop", { view: open, clientId: CLIENT_ID, locked: false }, false],
    ["a locked shell", { view: open, clientId: CLIENT_ID, locked: true }, true],
    ["no view yet", { view: undefined, clientId: CLIENT_ID, locked: false }, true],
    ["another desktop", { view: open, clientId: "desk-other", locked: false }, true],
    ["a pending jump", { view: cachedView({ ...state, jump: { requestId: "j", destination: "planet-b" } }), clientId: CLIENT_ID, locked: false }, true],
    ["an unhealthy session", { view: { ...open, session: overviewSession({ health: "degraded" }) }, clientId: CLIENT_ID, locked: false }, true],
  ];
  test.each(cases)("%s", (_name, panel, held) => {
    expect(inputLocked(panel)).toBe(held);
  });
});
