/**
 * What the review view derives from its plan and the edits typed into it:
 * the open conflicts, whether an edit still waits to be resolved, the two
 * texts of a change's diff and the conflict after the selected one. Plain
 * functions without React, so the view stays thin.
 */
import type { ReviewChange, ReviewPlan } from "../../records/planet-records";

/** Edited merged texts by path. */
export type Edits = ReadonlyMap<string, string>;

export type ResolveChoice = "origin" | "session" | "merged";

/**
 * A plan's lookups, built once per plan: a click or "Next conflict" then
 * costs the same for a review of twenty files or of twenty thousand.
 */
export interface ReviewIndex {
  readonly plan: ReviewPlan;
  /** The first change of each path (a path listed twice is one change to choose). */
  readonly byPath: ReadonlyMap<string, ReviewChange>;
  /** The list row of each path's first change. */
  readonly rowOf: ReadonlyMap<string, number>;
  /** The open conflicts' paths, in plan order. */
  readonly open: readonly string[];
  readonly openAt: ReadonlyMap<string, number>;
}

export function indexPlan(plan: ReviewPlan): ReviewIndex {
  const byPath = new Map<string, ReviewChange>();
  const rowOf = new Map<string, number>();
  const open: string[] = [];
  const openAt = new Map<string, number>();
  plan.changes.forEach((change, row) => {
    if (byPath.has(change.path)) return;
    byPath.set(change.path, change);
    rowOf.set(change.path, row);
    if (change.kind === "conflict" && change.resolution === undefined) {
      openAt.set(change.path, open.length);
      open.push(change.path);
    }
  });
  return { plan, byPath, rowOf, open, openAt };
}

/** Some edit is not already the accepted merged result of its path. */
export function hasUnsavedEdits(index: ReviewIndex, edits: Edits): boolean {
  for (const [path, text] of edits) {
    const change = index.byPath.get(path);
    // An edit of a path the plan no longer lists cannot be resolved, and
    // must not hold apply forever.
    if (change === undefined) continue;
    if (change.resolution !== "merged" || change.mergedText !== text) return true;
  }
  return false;
}

/** The texts the diff compares: the origin against the proposed result; none unless both are texts. */
export function diffTexts(change: ReviewChange, edit?: string): { before: string; after: string } | undefined {
  const before = change.kind === "added" ? "" : change.originText;
  const after = change.kind === "deleted" ? "" : (edit ?? change.mergedText ?? change.sessionText);
  if (before === undefined || after === undefined) return undefined;
  return { before, after };
}

/**
 * The open conflict after the selected path in plan order, wrapping round;
 * the first open conflict when the selected change is not one of them.
 */
export function nextConflictPath(index: ReviewIndex, selectedPath: string): string | undefined {
  const { open } = index;
  if (open.length === 0) return undefined;
  const at = index.openAt.get(selectedPath);
  if (at === undefined) return open[0];
  return open[(at + 1) % open.length];
}

/** The small word beside a path in the list of changed files. */
export function changeTag(change: ReviewChange): string {
  return change.resolution !== undefined ? "Resolved" : change.kind;
}

/** The text a resolve sends: only "merged" carries one. */
export function resolveText(change: ReviewChange, choice: ResolveChoice, edit?: string): string | undefined {
  if (choice !== "merged") return undefined;
  return edit ?? change.mergedText ?? "";
}

/** The text shown when a change has no diff. */
export function plainText(change: ReviewChange): string {
  return change.mergedText ?? change.sessionText ?? change.originText ?? "This path requires a whole-path choice.";
}

/** The words of the apply button. */
export function applyLabel(working: boolean, unsaved: boolean): string {
  if (working) return "Working…";
  if (unsaved) return "Resolve edited results first";
  return "Apply workspace";
}

/** The merged text the editor holds for a text conflict. */
export function editorText(change: ReviewChange, edit?: string): string {
  return edit ?? change.mergedText ?? "";
}
