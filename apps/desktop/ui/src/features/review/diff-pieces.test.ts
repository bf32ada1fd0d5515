import { DiffRowCursor, parseDiffFromFile, type FileDiffMetadata } from "@pierre/diffs";
import { describe, expect, it } from "vitest";
import { diffPieces } from "./diff-pieces";

const line = (i: number, tag = "") => `export const value${i} = compute(${i})${tag};`;

function text(count: number, change: (i: number) => string | string[] | undefined = () => undefined, end = "\n"): string {
  const lines: string[] = [];
  for (let i = 0; i < count; i++) {
    const changed = change(i);
    if (changed === undefined) lines.push(line(i));
    else lines.push(...(Array.isArray(changed) ? changed : [changed]));
  }
  return lines.join("\n") + end;
}

/** Every row the library draws, as the person sees it: kind, line numbers, texts and the collapsed counts around it. */
function rows(diff: FileDiffMetadata, diffStyle: "unified" | "split", expandedHunks?: true): string[] {
  const cursor = new DiffRowCursor({ diff, diffStyle, ...(expandedHunks ? { expandedHunks } : {}) });
  const drawn: string[] = [];
  for (let guard = 0; guard < 1_000_000 && cursor.next(); guard++) {
    const deletion = cursor.hasDeletion ? `-${cursor.deletionLineNumber}:${diff.deletionLines[cursor.deletionLineIndex]}` : "";
    const addition = cursor.hasAddition ? `+${cursor.additionLineNumber}:${diff.additionLines[cursor.additionLineIndex]}` : "";
    drawn.push(`${cursor.type} ${cursor.collapsedBefore}/${cursor.collapsedAfter} ${deletion} ${addition}`);
  }
  return drawn;
}

const before = text(3000);
const cases: { name: string; after: string; before?: string }[] = [
  { name: "every tenth line changed", after: text(3000, (i) => (i % 10 === 5 ? line(i, " + 1") : undefined)) },
  { name: "changes at the first and last lines, unchanged lines between", after: text(3000, (i) => (i === 0 || i === 2999 || i % 40 === 20 ? line(i, "!") : undefined)) },
  { name: "lines added and removed, so the sides' indexes drift", after: text(3000, (i) => (i % 50 === 7 ? [] : i % 50 === 30 ? [line(i), "added a", "added b"] : undefined)) },
  { name: "no final line break", after: text(3000, (i) => (i % 25 === 3 ? line(i, "?") : undefined), "") },
  { name: "one long hunk", after: text(3000, (i) => (i < 1500 ? line(i, " // all") : undefined)) },
  { name: "added at the end only", before: text(100), after: text(100) + text(2000, (i) => line(i + 100, " new")) },
];

describe("diffPieces", () => {
  it.each(cases)("$name: the pieces draw the whole file's rows, in order, collapsed or expanded", ({ after, ...c }) => {
    const from = c.before ?? before;
    const whole = parseDiffFromFile({ name: "a.ts", contents: from }, { name: "a.ts", contents: after }, { preferredDiffLib: "jsdiff" });
    const pieces = diffPieces(whole, 120);
    for (const style of ["unified", "split"] as const) {
      for (const expanded of [undefined, true] as const) {
        expect(pieces.flatMap((piece) => rows(piece, style, expanded))).toEqual(rows(whole, style, expanded));
      }
    }
    expect(pieces.flatMap((piece) => piece.hunks).length).toBe(whole.hunks.length);
    expect(pieces.reduce((sum, piece) => sum + piece.unifiedLineCount, 0)).toBe(whole.unifiedLineCount);
    expect(pieces.reduce((sum, piece) => sum + piece.splitLineCount, 0)).toBe(whole.splitLineCount);
    for (const piece of pieces) {
      expect(piece.additionCharacterCount).toBe(piece.additionLines.join("").length);
      expect(piece.deletionCharacterCount).toBe(piece.deletionLines.join("").length);
    }
  });

  it("cuts a long diff into pieces of bounded rows, and gives a short one back as it is", () => {
    const after = text(3000, (i) => (i % 10 === 5 ? line(i, " + 1") : undefined));
    const whole = parseDiffFromFile({ name: "a.ts", contents: before }, { name: "a.ts", contents: after }, { preferredDiffLib: "jsdiff" });
    const pieces = diffPieces(whole, 120);
    expect(pieces.length).toBeGreaterThan(10);
    for (const piece of pieces) expect(rows(piece, "unified").length).toBeLessThanOrEqual(120);
    expect(diffPieces(whole, whole.unifiedLineCount)).toEqual([whole]);
  });
});
