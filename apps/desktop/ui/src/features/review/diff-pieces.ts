/**
 * A long file diff cut into pieces of whole hunks, each drawn by a viewer of
 * its own: the diff library lays out a whole file in one step on the page's
 * thread when it first draws it, which for many thousand rows holds the page
 * for hundreds of milliseconds; pieces of a bounded row count are laid out
 * one by one, and only as they come near the view.
 *
 * Each piece keeps the file's line numbers and line indexes: its line arrays
 * have holes before its first line (the earlier pieces' lines, which it never
 * reads) and its own lines up to its last hunk's end, the last piece up to
 * the file's end. Holes, not blanks: a copy to or from a worker carries only
 * the lines a piece holds. So the unchanged lines collapsed before a piece's
 * first hunk, and after the file's last hunk, show and expand as in the
 * whole file.
 */
import type { FileDiffMetadata, Hunk } from "@pierre/diffs";

/** Rows (unified, unchanged context collapsed) of a piece before the next hunk starts another. */
export const DIFF_PIECE_ROWS = 500;

/** The unified rows of a hunk: its collapsed lines before it (one separator) and its own rows. */
function hunkRows(hunk: Hunk): number {
  return (hunk.collapsedBefore > 0 ? 1 : 0) + hunk.unifiedLineCount;
}

function characters(lines: readonly string[], from: number): number {
  let count = 0;
  for (let i = from; i < lines.length; i++) count += lines[i]!.length;
  return count;
}

/** The file's lines from `from` to `to`, with holes before `from`. */
function linesFrom(lines: readonly string[], from: number, to: number): string[] {
  const piece: string[] = [];
  piece.length = from;
  for (let i = from; i < to; i++) piece.push(lines[i]!);
  return piece;
}

/**
 * The diff as pieces of whole hunks of at most `rows` rows each (a hunk
 * longer than that is a piece alone). A diff that fits one piece is given
 * back as it is.
 */
export function diffPieces(diff: FileDiffMetadata, rows = DIFF_PIECE_ROWS): FileDiffMetadata[] {
  const groups: Hunk[][] = [];
  let group: Hunk[] = [];
  let groupRows = 0;
  for (const hunk of diff.hunks) {
    if (group.length > 0 && groupRows + hunkRows(hunk) > rows) {
      groups.push(group);
      group = [];
      groupRows = 0;
    }
    group.push(hunk);
    groupRows += hunkRows(hunk);
  }
  if (group.length > 0) groups.push(group);
  if (groups.length <= 1 || diff.isPartial) return [diff];

  return groups.map((hunks, g) => {
    const first = hunks[0]!;
    const last = g === groups.length - 1;
    const next = last ? undefined : groups[g + 1]![0]!;
    // A piece starts where the unchanged lines before its first hunk start, and ends where the next piece's start.
    const deletionFrom = first.deletionLineIndex - first.collapsedBefore;
    const additionFrom = first.additionLineIndex - first.collapsedBefore;
    const deletionTo = next ? next.deletionLineIndex - next.collapsedBefore : diff.deletionLines.length;
    const additionTo = next ? next.additionLineIndex - next.collapsedBefore : diff.additionLines.length;
    const deletionLines = linesFrom(diff.deletionLines, deletionFrom, deletionTo);
    const additionLines = linesFrom(diff.additionLines, additionFrom, additionTo);
    // Row positions count from the piece's top.
    const splitFrom = first.splitLineStart - first.collapsedBefore;
    const unifiedFrom = first.unifiedLineStart - first.collapsedBefore;
    const splitTo = next ? next.splitLineStart - next.collapsedBefore : diff.splitLineCount;
    const unifiedTo = next ? next.unifiedLineStart - next.collapsedBefore : diff.unifiedLineCount;
    return {
      ...diff,
      hunks: hunks.map((hunk) => ({ ...hunk, splitLineStart: hunk.splitLineStart - splitFrom, unifiedLineStart: hunk.unifiedLineStart - unifiedFrom })),
      deletionLines,
      additionLines,
      deletionCharacterCount: characters(deletionLines, deletionFrom),
      additionCharacterCount: characters(additionLines, additionFrom),
      splitLineCount: splitTo - splitFrom,
      unifiedLineCount: unifiedTo - unifiedFrom,
      ...(diff.cacheKey === undefined ? {} : { cacheKey: `${diff.cacheKey}:piece${g}` }),
    };
  });
}
