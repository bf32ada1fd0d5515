/**
 * The conflict markers of a merged text (`<<<<<<< Current origin`,
 * `||||||| Baseline`, `=======`, `>>>>>>> Session workspace`, as
 * `git merge-file` writes them) are no text of the result: against the
 * origin they would be drawn as added lines. The viewer marks their rows
 * after each render (`data-conflict-marker` on the line and its number) and
 * draws them as markers instead.
 */

/** Whether a line (without its line break) is a conflict marker of the default size. */
export function isConflictMarker(line: string): boolean {
  return /^(?:<{7}|\|{7}|>{7})(?: |$)|^={7}$/.test(line);
}

/** Whether a text holds a conflict marker line at all. */
export function hasConflictMarkers(text: string): boolean {
  return /^(?:<{7}|\|{7}|>{7})(?: |$)|^={7}$/m.test(text);
}

export const CONFLICT_MARKER_ATTRIBUTE = "data-conflict-marker";

/**
 * Marks the drawn added rows of `root` (the viewer's host; its shadow root
 * when it has one) that are conflict markers, with their line numbers, and
 * unmarks every other row: rows are reused for other lines as the view
 * scrolls.
 */
export function markConflictMarkerRows(root: Element): void {
  const scope: ParentNode = root.shadowRoot ?? root;
  const marked = new Set<Element>();
  for (const line of scope.querySelectorAll('[data-line][data-line-type="change-addition"]')) {
    if (!isConflictMarker((line.textContent ?? "").replace(/\n$/, ""))) continue;
    marked.add(line);
    const index = line.getAttribute("data-line-index");
    const column = line.closest("[data-code]") ?? scope;
    if (index === null) continue;
    for (const number of column.querySelectorAll("[data-column-number][data-line-index]")) {
      if (number.getAttribute("data-line-index") === index) marked.add(number);
    }
  }
  for (const row of scope.querySelectorAll(`[${CONFLICT_MARKER_ATTRIBUTE}]`)) {
    if (!marked.has(row)) row.removeAttribute(CONFLICT_MARKER_ATTRIBUTE);
  }
  for (const row of marked) row.setAttribute(CONFLICT_MARKER_ATTRIBUTE, "");
}

/** How the viewer draws marked rows: in the changed-line colour on the separators' surface, without a "+". */
export const CONFLICT_MARKER_CSS = `
[data-line][${CONFLICT_MARKER_ATTRIBUTE}], [data-column-number][${CONFLICT_MARKER_ATTRIBUTE}] {
  background-color: var(--diffs-bg-separator);
  color: var(--diffs-modified-base);
}
[data-line][${CONFLICT_MARKER_ATTRIBUTE}] { font-style: italic; }
[data-line][${CONFLICT_MARKER_ATTRIBUTE}] span { color: inherit; }
[data-line][${CONFLICT_MARKER_ATTRIBUTE}]::before, [data-column-number][${CONFLICT_MARKER_ATTRIBUTE}]::before { content: none; }
`;
