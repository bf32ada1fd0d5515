/**
 * What the shell derives from its state for what it shows: whether the
 * shown session's jump settled, the jump box, the review button's word and
 * the runtime notice. What enables or holds a control is in
 * selectors/session-selectors.ts.
 */
import { isJumpSettled } from "../../logbook/predicates";
import * as select from "../../selectors/session-selectors";
import type { ReviewPlan } from "../../records/planet-records";
import type { DeckMode, ShellControlState } from "../../selectors/session-selectors";

export type ShellMode = DeckMode;

export interface ShellState extends ShellControlState {
  actionError?: string;
  sidebarOpen: boolean;
  /** A new-session draft shown instead of the session. */
  selectedDraftId?: string;
  /** The project key whose sessions alone the sidebar lists. */
  projectScope?: string;
  /** The planet shown in constellation mode; this planet when none or not listed. */
  selectedPlanetId?: string;
  /** The open review. */
  review?: { sessionId: string; plan: ReviewPlan };
  /** A jump back to the origin planet that runs before the review opens. */
  pendingReturn?: { sessionId: string; operationId: string };
  /** The session whose review opens once it is allowed. */
  pendingReview?: string;
  /** Counts requests to open the jump menu (from the command palette). */
  jumpMenuRequest?: number;
  /** Counts the state poll's starts; a menu of the session closes when it moves. */
  pollRun: number;
}

export function jumpSettled(state: ShellState): boolean {
  const view = select.shownView(state);
  return (
    view !== undefined && isJumpSettled(view) && state.overviewError === undefined && state.sessionError === undefined
  );
}

/** The review button's word for the shown session. */
export function reviewLabel(state: ShellState): string {
  const session = select.shownSession(state);
  if (!session) return "Review workspace";
  if (session.phase === "archived") return "View review";
  if (session.reviewId !== undefined || session.reviewStarting === true) return "Resume review";
  if (session.ownerId === session.originPlanetId) return "Review workspace";
  return "Return & review";
}

export interface JumpBoxText {
  title: string;
  text: string;
  stage: string;
  settled: boolean;
}

/** The jump box under the header while the shown view has a jump status. */
export function jumpBox(state: ShellState): JumpBoxText | undefined {
  const jump = select.shownView(state)?.jump;
  if (!jump) return undefined;
  const settled = jumpSettled(state);
  if (settled) {
    return {
      title: `Now on ${jump.destination}`,
      text: "Ownership and logbook are confirmed. Safe to disconnect the source desktop.",
      stage: jump.stage,
      settled,
    };
  }
  if (jump.stage === "failed") return { title: "Jump interrupted", text: jump.detail, stage: jump.stage, settled };
  if (jump.stage === "complete") {
    return {
      title: `Jumping to ${jump.destination}`,
      text: "Reconnecting and confirming the session logbook…",
      stage: jump.stage,
      settled,
    };
  }
  return { title: `Jumping to ${jump.destination}`, text: jump.detail, stage: jump.stage, settled };
}

export const RUNTIME_NOTICE = "Update the planet runtime to enable saved projects.";

export function runtimeNotice(state: ShellState): string | undefined {
  return state.overview && !Array.isArray(state.overview.projects) ? RUNTIME_NOTICE : undefined;
}
