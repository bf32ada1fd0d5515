/**
 * The rows of the command palette and what the list derives from them:
 * which rows a query keeps and in which order, where group headings go,
 * the rows' heights and the active row's moves. Pure; the palette view,
 * the project chooser and the folder picker share it.
 */
import type { ReactNode } from "react";

export interface PaletteCommand {
  /** Unique within the list. */
  id: string;
  label: string;
  detail?: string;
  /** The group heading; "Actions" when absent. */
  group?: string;
  icon?: ReactNode;
  shortcut?: string;
  /** Shows a check mark labelled "Current project". */
  checked?: boolean;
  /** Running the row leaves the dialog open. */
  keepOpen?: boolean;
  /** False hides the row while the query is not blank. */
  showOnSearch?: boolean;
  run(): void | Promise<void>;
}

export const DEFAULT_GROUP = "Actions";
export const SESSIONS_GROUP = "Sessions";
export const LIST_MAX_PX = 318;

export function groupOf(command: Pick<PaletteCommand, "group">): string {
  return command.group ?? DEFAULT_GROUP;
}

/**
 * The rows shown for a query: with filtering on, the rows whose label and
 * detail contain the trimmed query, ignoring case (rows hidden on search
 * only while the query is blank); sessions after every other row, the
 * given order kept within each part.
 */
export function visibleCommands<T extends PaletteCommand>(commands: readonly T[], query: string, filtering = true): T[] {
  const q = query.trim().toLowerCase();
  const kept = filtering
    ? commands.filter(
        (c) => (q === "" || c.showOnSearch !== false) && `${c.label} ${c.detail ?? ""}`.toLowerCase().includes(q),
      )
    : [...commands];
  return [...kept.filter((c) => groupOf(c) !== SESSIONS_GROUP), ...kept.filter((c) => groupOf(c) === SESSIONS_GROUP)];
}

/** Whether the row at `index` carries a group heading: the first row, or a group change. */
export function headed(commands: readonly Pick<PaletteCommand, "group">[], index: number): boolean {
  return index === 0 || groupOf(commands[index]!) !== groupOf(commands[index - 1]!);
}

/** 48 px with a detail, 32 px without, plus 32 px under a group heading. */
export function rowHeight(commands: readonly Pick<PaletteCommand, "group" | "detail">[], index: number): number {
  return (commands[index]!.detail !== undefined ? 48 : 32) + (headed(commands, index) ? 32 : 0);
}

/** As tall as the rows, at most 318 px. */
export function listHeight(commands: readonly Pick<PaletteCommand, "group" | "detail">[]): number {
  let total = 0;
  for (let i = 0; i < commands.length && total < LIST_MAX_PX; i++) total += rowHeight(commands, i);
  return Math.min(total, LIST_MAX_PX);
}

/** The active row after a move by `step`, kept within the list; none when it is empty. */
export function movedActive(active: number, step: number, count: number): number {
  if (count === 0) return -1;
  if (active < 0) return 0;
  return Math.max(0, Math.min(count - 1, active + step));
}
