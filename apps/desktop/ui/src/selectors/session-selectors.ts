/**
 * What the views and controllers derive from the shell's state, as pure
 * functions without a framework: which session view is shown, whether
 * input and actions are held, and the link state the status line shows.
 * Every rule that enables or holds a control belongs here, so views and
 * controllers ask the same question the same way.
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
  const view = state.sessionView;
  const entry = shownSession(state);
  if (!view || !entry || view.session.id !== entry.id) return undefined;
  return { ...view, session: { ...view.session, ...entry } };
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

/** The status line's word for the shown session's link; empty when nothing is shown. */
export function connection(state: SessionDeckState): string {
  const view = shownView(state);
  return view && state.overview ? connectionText(view, state.overview.clientId, locked(state)) : "";
}
