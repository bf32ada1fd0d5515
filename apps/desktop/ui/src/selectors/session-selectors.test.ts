// @vitest-environment node
import { describe, expect, test } from "vitest";
import { bodies, CLIENT_ID, cachedView, chain, overviewSession, SESSION_ID } from "../../test/unit/logbook-fixtures";
import { applyLogbookRecord } from "../logbook/apply-record";
import type { PlanetOverview } from "../records/planet-records";
import {
  canAct,
  canReview,
  connection,
  inputLocked,
  locked,
  rememberingShownView,
  shownSession,
  shownView,
  sidebarLocked,
  turnRunning,
  type SessionDeckState,
  type ShellControlState,
} from "./session-selectors";

const OTHER_ID = "1a2b3c4d-0000-4000-8000-000000000002";
const state = applyLogbookRecord(null, chain([bodies.activated()])[0]!);
const [activated, accepted] = chain([bodies.activated(), bodies.accepted("i1")]);
const inTurn = applyLogbookRecord(applyLogbookRecord(null, activated!), accepted!);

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

describe("rememberingShownView", () => {
  test("the same object while the state answer and the overview entry stay, a new one when either changes", () => {
    const shown = rememberingShownView();
    const first = shown(base)!;
    expect(first).toEqual(shownView(base));
    // Neither the busy flag nor an overview whose entry is the same object makes a new view.
    expect(shown({ ...base, busy: true })).toBe(first);
    expect(shown({ ...base, overview: { ...overview, planets: [] } })).toBe(first);

    const renamed = { ...overview, sessions: [overviewSession({ title: "Renamed" }), overview.sessions[1]!] };
    const second = shown({ ...base, overview: renamed })!;
    expect(second).not.toBe(first);
    expect(second.session.title).toBe("Renamed");
    const polled = shown({ ...base, overview: renamed, sessionView: { ...base.sessionView! } })!;
    expect(polled).not.toBe(second);
    expect(shown({ ...base, selectedDraftId: "draft-1" })).toBeUndefined();
  });
});

describe("sidebarLocked", () => {
  test.each<[string, Parameters<typeof sidebarLocked>[0], boolean]>([
    ["nothing running", { busy: false }, false],
    ["an action running", { busy: true }, true],
    ["a review open", { busy: false, review: { sessionId: SESSION_ID } }, true],
  ])("%s", (_name, shell, held) => {
    expect(sidebarLocked(shell)).toBe(held);
  });
});

describe("canAct, turnRunning and canReview", () => {
  const shell: ShellControlState = { ...base, mode: "sessions" };
  const unsynchronized = { ...base.sessionView!, synchronized: false };
  const withEntry = (patch: Parameters<typeof overviewSession>[0]) => ({ ...overview, sessions: [overviewSession(patch)] });
  const cases: [string, Partial<ShellControlState>, { act: boolean; turn: boolean; review: boolean }][] = [
    ["a synchronized session of this planet, on this desktop", {}, { act: true, turn: false, review: true }],
    ["in constellation mode", { mode: "constellation" }, { act: false, turn: false, review: false }],
    ["while a review is open", { review: { sessionId: SESSION_ID } }, { act: false, turn: false, review: false }],
    ["while an action runs", { busy: true }, { act: false, turn: false, review: false }],
    ["while the overview fails", { overviewError: "planet is resting" }, { act: false, turn: false, review: false }],
    ["with another desktop in control", { overview: { ...overview, clientId: "desk-other" } }, { act: false, turn: false, review: false }],
    ["with the view out of sync", { sessionView: unsynchronized }, { act: false, turn: false, review: false }],
    ["out of sync, with a review the planet holds", { sessionView: unsynchronized, overview: withEntry({ reviewId: "rev-1" }) }, { act: false, turn: false, review: true }],
    ["out of sync, with a review starting", { sessionView: unsynchronized, overview: withEntry({ reviewStarting: true }) }, { act: false, turn: false, review: true }],
    ["failing, with a review the planet holds", { sessionError: "timed out", overview: withEntry({ reviewId: "rev-1" }) }, { act: false, turn: false, review: true }],
    ["while a turn runs", { sessionView: cachedView(inTurn, true) }, { act: true, turn: true, review: false }],
    ["for a folder on another planet", { overview: withEntry({ originPlanetId: "planet-b" }) }, { act: true, turn: false, review: false }],
    ["with nothing shown", { selectedSessionId: undefined }, { act: false, turn: false, review: false }],
  ];
  test.each(cases)("%s", (_name, patch, expected) => {
    const s = { ...shell, ...patch };
    expect({ act: canAct(s), turn: turnRunning(s), review: canReview(s) }).toEqual(expected);
  });
});
