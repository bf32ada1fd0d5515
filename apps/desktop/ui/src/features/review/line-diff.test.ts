// @vitest-environment node
import { diffLines } from "diff";
import fc from "fast-check";
import { describe, expect, test } from "vitest";
import { lineDiff, longestIncreasing, splitLines, type LineRun, type SearchBudgets } from "./line-diff";

/** The `diff` package's line diff as runs: what the viewer showed before. */
function packageRuns(before: string, after: string): LineRun[] {
  return diffLines(before, after).map((c) => ({ kind: c.added ? "added" : c.removed ? "removed" : "common", count: c.count }));
}

/** Walks the runs over both texts: the common lines must be equal, and the walk must use every line once. */
function rebuilt(before: string, after: string, runs: readonly LineRun[]): { old: string[]; new: string[]; commonEqual: boolean } {
  const a = splitLines(before);
  const b = splitLines(after);
  const old: string[] = [];
  const made: string[] = [];
  let x = 0;
  let y = 0;
  let commonEqual = true;
  for (const run of runs) {
    for (let i = 0; i < run.count; i++) {
      if (run.kind === "common") {
        if (a[x] !== b[y]) commonEqual = false;
        old.push(a[x++]!);
        made.push(b[y++]!);
      } else if (run.kind === "removed") old.push(a[x++]!);
      else made.push(b[y++]!);
    }
  }
  return { old, new: made, commonEqual };
}

const lines = (...texts: string[]) => texts.map((t) => `${t}\n`).join("");
const numbered = (count: number, change: (i: number) => string | string[] | undefined = () => undefined) => {
  const out: string[] = [];
  for (let i = 0; i < count; i++) {
    const changed = change(i);
    if (changed === undefined) out.push(`line ${i}`);
    else out.push(...(Array.isArray(changed) ? changed : [changed]));
  }
  return lines(...out);
};

// Texts of few distinct lines, so that many shortest diffs tie and the choice among them shows.
const line = fc.constantFrom("a", "b", "c", "}", "", "  x");
const text = fc
  .tuple(fc.array(fc.tuple(line, fc.constantFrom("\n", "\n", "\r\n")), { maxLength: 40 }), fc.boolean(), line)
  .map(([ls, last, tail]) => ls.map(([l, end]) => l + end).join("") + (last ? tail : ""));

const ANCHORED: SearchBudgets = { exact: 0, gap: 1 << 18, anchored: 1 << 22 };

describe("lineDiff, exact search", () => {
  test.each([
    ["identical texts", lines("a", "b"), lines("a", "b")],
    ["empty to a text", "", lines("a", "b")],
    ["a text to empty", lines("a", "b"), ""],
    ["both empty", "", ""],
    ["one line replaced", lines("x", "A", "y"), lines("x", "C", "y")],
    ["two lines replaced by three", lines("x", "A", "B", "y"), lines("x", "C", "D", "E", "y")],
    ["a rotation of repeated lines", lines("a", "b", "a", "b"), lines("b", "a", "b", "a")],
    ["blank lines and braces moved", lines("f(", "}", "", "}", "g(", "}", ""), lines("}", "", "f(", "}", "", "g(", "", "}")],
    ["the last line loses its line break", lines("a", "b"), "a\nb"],
    ["Windows line breaks against Unix ones", "a\r\nb\r\nc\r\n", "a\nb\r\nc\n"],
    ["a carriage return inside a line", "a\rb\nc\n", "a\nb\nc\n"],
    ["changes at the first and last lines", numbered(40), numbered(40, (i) => (i === 0 || i === 39 ? `new ${i}` : undefined))],
  ])("%s: the runs of the diff package", (_name, before, after) => {
    expect(lineDiff(before, after).runs).toEqual(packageRuns(before, after));
  });

  test("texts of few distinct lines: the runs of the diff package, among all the shortest diffs", () => {
    fc.assert(
      fc.property(text, text, (before, after) => {
        expect(lineDiff(before, after).runs).toEqual(packageRuns(before, after));
      }),
      { numRuns: 1000 },
    );
  });
});

describe("lineDiff, anchored on lines found once in each text", () => {
  test("every tenth line changed in a long text: the shortest diff, as the exact search finds it", () => {
    const before = numbered(3000);
    const after = numbered(3000, (i) => (i % 10 === 5 ? `line ${i} + 1` : undefined));
    expect(lineDiff(before, after, ANCHORED).runs).toEqual(lineDiff(before, after).runs);
  });

  test("lines added and removed throughout: the shortest diff", () => {
    const before = numbered(2000);
    const after = numbered(2000, (i) => (i % 50 === 7 ? [] : i % 50 === 30 ? [`line ${i}`, `added ${i}`, "", "}"] : undefined));
    expect(lineDiff(before, after, ANCHORED).runs).toEqual(packageRuns(before, after));
  });

  test("any texts and budgets: the runs use every line once, in order, and keep only equal lines in common", () => {
    const budget = fc.constantFrom(0, 3, 40, 1 << 18);
    fc.assert(
      fc.property(text, text, budget, budget, (before, after, gap, anchored) => {
        const { runs } = lineDiff(before, after, { exact: 0, gap, anchored });
        const walked = rebuilt(before, after, runs);
        expect(walked.commonEqual).toBe(true);
        expect(walked.old.join("")).toBe(before);
        expect(walked.new.join("")).toBe(after);
        expect(runs.every((run, i) => run.count > 0 && run.kind !== runs[i - 1]?.kind)).toBe(true);
      }),
      { numRuns: 1000 },
    );
  });

  test("texts of distinct lines: as many common lines as the shortest diff", () => {
    const distinct = fc.uniqueArray(fc.integer({ min: 0, max: 60 }), { maxLength: 40 }).map((ns) => lines(...ns.map(String)));
    const common = (runs: LineRun[]) => runs.filter((r) => r.kind === "common").reduce((sum, r) => sum + r.count, 0);
    fc.assert(
      fc.property(distinct, distinct, (before, after) => {
        expect(common(lineDiff(before, after, ANCHORED).runs)).toBe(common(packageRuns(before, after)));
      }),
      { numRuns: 500 },
    );
  });

  test("long texts without a line found once, past every budget: still a diff of both, its ends kept in common", () => {
    const before = lines(...Array.from({ length: 6000 }, (_, i) => ["a", "b", "}"][i % 3]!), "end");
    const after = lines("start", ...Array.from({ length: 6000 }, (_, i) => ["b", "a", "", "}"][i % 4]!), "end");
    const { runs } = lineDiff(before, after);
    const walked = rebuilt(before, after, runs);
    expect(walked.old.join("")).toBe(before);
    expect(walked.new.join("")).toBe(after);
    expect(runs[runs.length - 1]?.kind).toBe("common");
  });
});

describe("longestIncreasing", () => {
  test.each([
    [[], []],
    [[5], [0]],
    [[3, 1, 2], [1, 2]],
    [[0, 8, 4, 12, 2, 10, 6, 14, 1, 9], [0, 4, 6, 9]],
    [[4, 3, 2, 1], [3]],
  ])("%j", (values, expected) => {
    expect(longestIncreasing(values)).toEqual(expected);
  });
});
