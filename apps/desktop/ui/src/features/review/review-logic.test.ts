// @vitest-environment node
import { describe, expect, test } from "vitest";
import type { ReviewChange, ReviewPlan } from "../../records/planet-records";
import { applyLabel, changeTag, diffTexts, hasUnsavedEdits, indexPlan, nextConflictPath, plainText, resolveText } from "./review-logic";

const conflict = (path: string, patch: Partial<ReviewChange> = {}): ReviewChange => ({
  path,
  kind: "conflict",
  conflictKind: "text",
  originText: "o\n",
  sessionText: "s\n",
  mergedText: "<<<<<<< Current origin\n",
  ...patch,
});

const planOf = (changes: ReviewChange[]): ReviewPlan => ({ id: "rev-1", origin: "/o", ready: false, changes });

describe("diffTexts", () => {
  test.each<[string, ReviewChange, string | undefined, { before: string; after: string } | undefined]>([
    ["an added file diffs from an empty text", { path: "a", kind: "added", sessionText: "new\n", mergedText: "new\n" }, undefined, { before: "", after: "new\n" }],
    ["a deleted file diffs to an empty text", { path: "a", kind: "deleted", originText: "old\n" }, undefined, { before: "old\n", after: "" }],
    ["a modification shows the merged text", { path: "a", kind: "modified", originText: "1\n", sessionText: "2\n", mergedText: "3\n" }, undefined, { before: "1\n", after: "3\n" }],
    ["without a merged text, the session's", { path: "a", kind: "modified", originText: "1\n", sessionText: "2\n" }, undefined, { before: "1\n", after: "2\n" }],
    ["an edit comes before every other text", conflict("a"), "edited\n", { before: "o\n", after: "edited\n" }],
    ["an empty edit is still an edit", conflict("a"), "", { before: "o\n", after: "" }],
    ["a binary conflict has no diff", { path: "a", kind: "conflict", conflictKind: "binary" }, undefined, undefined],
    ["an origin without text has no diff", { path: "a", kind: "modified", sessionText: "2\n" }, undefined, undefined],
    ["a deleted file without origin text has no diff", { path: "a", kind: "deleted" }, undefined, undefined],
  ])("%s", (_name, change, edit, expected) => {
    expect(diffTexts(change, edit)).toEqual(expected);
  });
});

test("open conflicts are the unresolved conflicts in plan order; a clean text merge is no conflict", () => {
  const plan = planOf([
    conflict("b"),
    { path: "m", kind: "modified", conflictKind: "text", resolution: "merged", mergedText: "x" },
    conflict("a", { resolution: "origin" }),
    conflict("c", { conflictKind: "binary" }),
  ]);
  expect(indexPlan(plan).open).toEqual(["b", "c"]);
});

test("a path listed twice is its first change: one row to select, one open conflict", () => {
  const index = indexPlan(planOf([conflict("a"), conflict("b"), conflict("a", { resolution: "origin" })]));
  expect(index.byPath.get("a")?.resolution).toBeUndefined();
  expect(index.rowOf.get("a")).toBe(0);
  expect(index.open).toEqual(["a", "b"]);
  expect(nextConflictPath(index, "b")).toBe("a");
});

test.each([
  { selected: "a", next: "c", why: "the next open conflict" },
  { selected: "c", next: "e", why: "skips a resolved conflict" },
  { selected: "e", next: "a", why: "wraps to the first" },
  { selected: "b", next: "a", why: "from a change that is no open conflict, the first" },
  { selected: "d", next: "a", why: "from a resolved conflict, the first" },
  { selected: "", next: "a", why: "without a selection, the first" },
])("next conflict: $why", ({ selected, next }) => {
  const plan = planOf([
    conflict("a"),
    { path: "b", kind: "modified", originText: "1", mergedText: "2" },
    conflict("c"),
    conflict("d", { resolution: "session" }),
    conflict("e", { conflictKind: "symlink" }),
  ]);
  expect(nextConflictPath(indexPlan(plan), selected)).toBe(next);
});

test("next conflict with none open is nothing; one open conflict selects itself again", () => {
  expect(nextConflictPath(indexPlan(planOf([conflict("a", { resolution: "merged" })])), "a")).toBeUndefined();
  expect(nextConflictPath(indexPlan(planOf([conflict("a")])), "a")).toBe("a");
});

test.each<[string, ReviewChange[], [string, string][], boolean]>([
  ["no edits", [conflict("a")], [], false],
  ["an edit of an open conflict", [conflict("a")], [["a", "x"]], true],
  ["an edit equal to the merged text but not resolved as merged", [conflict("a", { mergedText: "x" })], [["a", "x"]], true],
  ["an edit equal to an accepted merged result", [conflict("a", { resolution: "merged", mergedText: "x" })], [["a", "x"]], false],
  ["an edit that differs from the accepted merged result", [conflict("a", { resolution: "merged", mergedText: "x" })], [["a", "y"]], true],
  ["an edit of a path resolved by a whole-path choice", [conflict("a", { resolution: "origin", mergedText: "x" })], [["a", "x"]], true],
  ["an edit of a path the plan no longer lists", [conflict("a")], [["gone", "x"]], false],
])("unsaved edits: %s", (_name, changes, edits, expected) => {
  expect(hasUnsavedEdits(indexPlan(planOf(changes)), new Map(edits))).toBe(expected);
});

test.each<[string, ReviewChange, "origin" | "session" | "merged", string | undefined, string | undefined]>([
  ["origin sends no text", conflict("a"), "origin", "edit", undefined],
  ["session sends no text", conflict("a"), "session", "edit", undefined],
  ["merged sends the edit", conflict("a"), "merged", "edit", "edit"],
  ["merged without an edit sends the merged text", conflict("a", { mergedText: "m" }), "merged", undefined, "m"],
  ["merged without either sends the empty text", { path: "a", kind: "conflict", conflictKind: "text" }, "merged", undefined, ""],
])("resolve text: %s", (_name, change, choice, edit, expected) => {
  expect(resolveText(change, choice, edit)).toBe(expected);
});

test("texts of the list, the plain panel and the apply button", () => {
  expect(changeTag(conflict("a"))).toBe("conflict");
  expect(changeTag(conflict("a", { resolution: "origin" }))).toBe("Resolved");
  expect(changeTag({ path: "a", kind: "added" })).toBe("added");
  expect(plainText({ path: "a", kind: "conflict", conflictKind: "binary" })).toBe("This path requires a whole-path choice.");
  expect(plainText({ path: "a", kind: "modified", originText: "o", sessionText: "s" })).toBe("s");
  expect(plainText({ path: "a", kind: "deleted", originText: "o" })).toBe("o");
  expect(applyLabel(true, true)).toBe("Working…");
  expect(applyLabel(false, true)).toBe("Resolve edited results first");
  expect(applyLabel(false, false)).toBe("Apply workspace");
});
