/**
 * What the views and controllers derive from the shell's state, as pure
 * functions without a framework: which session view is shown, whether
 * input, actions, the review and the sidebar are held, and the link state
 * the status line shows. Every rule that enables or holds a control belongs
 * here, so views and controllers ask the same question the same way.
 */
import { connectionText } from "../logbook/connection-text";
import { canSendInput } from "../logbook/predicates";
import type { CachedView } from "../records/logbook-types";
import type { OverviewSession, PlanetOverview } from "../records/planet-records";

/** The part of the shell's state the selectors read. */
export interface SessionDeckState {
  overview?: PlanetOverview;
  overviewError?: string;
  sessionError?: string;
  selectedSessionId?: string;
  /** A new-session draft shown in place of the selected session. */
  selectedDraftId?: string;
  sessionView?: CachedView;
  busy: boolean;
}

/** The overview entry of the selected session, while the overview lists it and no draft is shown. */
export function shownSession(state: SessionDeckState): OverviewSession | undefined {
  const id = state.selectedSessionId;
  if (state.selectedDraftId !== undefined) return undefined;
  return id === undefined ? undefined : state.overview?.sessions.find((s) => s.id === id);
}

/**
 * The view of the selected session, once its state answer belongs to it.
 * The overview entry wins, but the state answer's own `error` stays visible.
 */
export function shownView(state: SessionDeckState): CachedView | undefined {
  return joinView(state.sessionView, shownSession(state));
}

function joinView(view: CachedView | undefined, entry: OverviewSession | undefined): CachedView | undefined {
  if (!view || !entry || view.session.id !== entry.id) return undefined;
  return { ...view, session: { ...view.session, ...entry } };
}

/**
 * A `shownView` that answers with the same object while the state answer and
 * the overview entry stay the same, so what renders from it skips the
 * changes that touch neither (the 500 ms state poll publishes often). One
 * per subscriber: it remembers its last answer.
 */
export function rememberingShownView(): (state: SessionDeckState) => CachedView | undefined {
  let lastView: CachedView | undefined;
  let lastEntry: OverviewSession | undefined;
  let answer: CachedView | undefined;
  return (state) => {
    const view = state.sessionView;
    const entry = shownSession(state);
    if (view !== lastView || entry !== lastEntry) {
      lastView = view;
      lastEntry = entry;
      answer = joinView(view, entry);
    }
    return answer;
  };
}

/** Input and session actions are held while an action runs or either poll is failing. */
export function locked(state: SessionDeckState): boolean {
  return state.busy || state.overviewError !== undefined || state.sessionError !== undefined;
}

/** What a view of the shown session works from. */
export interface SessionPanelState {
  view: CachedView | undefined;
  clientId: string;
  /** `locked` of the shell's state. */
  locked: boolean;
}

/** No input can start: the shell is locked, or the session cannot take input from this desktop. */
export function inputLocked(panel: SessionPanelState): boolean {
  return panel.locked || !canSendInput(panel.view, panel.clientId);
}

/** Whether the deck shows sessions or the constellation. */
export type DeckMode = "sessions" | "constellation";

/** The part of the shell's state its session actions and its sidebar read. */
export interface ShellControlState extends SessionDeckState {
  mode: DeckMode;
  /** The open review. */
  review?: unknown;
}

/**
 * The sidebar is locked while an action runs or a review is open; so are
 * the choices that would move the selection under it (a project scope, a
 * new session, a folder picked) and the flows that continue on their own.
 */
export function sidebarLocked(state: Pick<ShellControlState, "busy" | "review">): boolean {
  return state.busy || state.review !== undefined;
}

/** Session actions are allowed: a synchronized view this desktop may steer, nothing failing, nothing running. */
export function canAct(state: ShellControlState): boolean {
  const view = shownView(state);
  return (
    state.mode === "sessions" &&
    view !== undefined &&
    state.overview !== undefined &&
    !inputLocked({ view, clientId: state.overview.clientId, locked: locked(state) }) &&
    state.review === undefined
  );
}

/** The shown session is in a turn (a waypoint waits for it to settle). */
export function turnRunning(state: SessionDeckState): boolean {
  return shownView(state)?.state?.turn != null;
}

/**
 * The review can open: a session of this planet, nothing running, no turn,
 * and either actions allowed or a review the planet already holds.
 */
export function canReview(state: ShellControlState): boolean {
  const session = shownSession(state);
  return (
    state.mode === "sessions" &&
    session !== undefined &&
    state.overview !== undefined &&
    session.originPlanetId === state.overview.self.id &&
    !state.busy &&
    state.review === undefined &&
    !turnRunning(state) &&
    (canAct(state) || session.reviewId !== undefined || session.reviewStarting === true)
  );
}

/** The status line's word for the shown session's link; empty when nothing is shown. */
export function connection(state: SessionDeckState): string {
  const view = shownView(state);
  return view && state.overview ? connectionText(view, state.overview.clientId, locked(state)) : "";
}
