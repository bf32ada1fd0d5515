import { parseDiffFromFile } from "@pierre/diffs";
import { createTwoFilesPatch } from "diff";
import fc from "fast-check";
import { describe, expect, test } from "vitest";
import { fileDiff, filePatch } from "./file-diff";
import type { SearchBudgets } from "./line-diff";

/** What the viewer was given before: the diff library's own path from two texts, through the `diff` package. */
const packagePatch = (path: string, before: string, after: string) => createTwoFilesPatch(path, path, before, after, undefined, undefined, {});
const packageDiff = (path: string, before: string, after: string) =>
  parseDiffFromFile({ name: path, contents: before, lang: "typescript" }, { name: path, contents: after, lang: "typescript" }, { preferredDiffLib: "jsdiff" });

const ANCHORED: SearchBudgets = { exact: 0, gap: 1 << 18, anchored: 1 << 22 };

const lines = (...texts: string[]) => texts.map((t) => `${t}\n`).join("");
const numbered = (count: number, change: (i: number) => string | string[] | undefined = () => undefined, end = "\n") => {
  const out: string[] = [];
  for (let i = 0; i < count; i++) {
    const changed = change(i);
    if (changed === undefined) out.push(`export const value${i} = compute(${i});`);
    else out.push(...(Array.isArray(changed) ? changed : [changed]));
  }
  return out.join("\n") + end;
};

const cases: [string, string, string][] = [
  ["a one-line change", lines("a", "b", "c"), lines("a", "B", "c")],
  ["an added file", "", lines("a", "b")],
  ["a deleted file", lines("a", "b"), ""],
  ["no change", lines("a", "b"), lines("a", "b")],
  ["a last line without a line break, on one side", lines("a", "b"), "a\nb"],
  ["last lines without line breaks, both changed", "a\nb", "a\nc"],
  ["Windows line breaks", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n"],
  ["changes 8 unchanged lines apart share a hunk", numbered(40), numbered(40, (i) => (i === 10 || i === 19 ? "changed" : undefined))],
  ["changes 9 unchanged lines apart do not", numbered(40), numbered(40, (i) => (i === 10 || i === 20 ? "changed" : undefined))],
  ["changes at the first and last lines", numbered(60), numbered(60, (i) => (i === 0 || i === 59 ? "changed" : undefined), "")],
  ["repeated lines moved", lines("}", "", "f(", "}", "", "}"), lines("f(", "}", "", "", "}", "}", "")],
  ["a file name to quote", lines("a"), lines("b")],
];

describe("fileDiff", () => {
  test.each(cases)("%s: the patch and the diff the viewer was given before", (name, before, after) => {
    const path = name === "a file name to quote" ? "src/naïve \"name\".ts" : "src/a.ts";
    expect(filePatch(path, before, after)).toBe(packagePatch(path, before, after));
    expect(fileDiff(path, before, after, "typescript")).toEqual(packageDiff(path, before, after));
  });

  test.each<[string, string]>([
    ["every tenth line changed", numbered(3000, (i) => (i % 10 === 5 ? `export const value${i} = compute(${i}) + 1;` : undefined))],
    ["lines added and removed, so the sides' line numbers drift", numbered(3000, (i) => (i % 50 === 7 ? [] : i % 50 === 30 ? [`export const value${i} = compute(${i});`, "// added", `added(${i});`] : undefined))],
    ["one long changed stretch", numbered(3000, (i) => (i >= 1000 && i < 1400 ? `changed(${i});` : undefined))],
  ])("a long text, %s: anchored, the same diff", (_name, after) => {
    const before = numbered(3000);
    expect(fileDiff("src/a.ts", before, after, "typescript", ANCHORED)).toEqual(packageDiff("src/a.ts", before, after));
  });

  test("texts of few distinct lines: the patch the viewer was given before", () => {
    const line = fc.constantFrom("a", "b", "}", "", "x".repeat(3));
    // Long runs of one line between changes, so that hunks meet, part and take partial context.
    const run = fc.tuple(line, fc.integer({ min: 1, max: 12 })).map(([l, n]) => `${l}\n`.repeat(n));
    const text = fc.tuple(fc.array(run, { maxLength: 12 }), fc.constantFrom("", "end", "a")).map(([runs, tail]) => runs.join("") + tail);
    fc.assert(
      fc.property(text, text, (before, after) => {
        expect(filePatch("a.ts", before, after)).toBe(packagePatch("a.ts", before, after));
      }),
      { numRuns: 500 },
    );
  });
});
