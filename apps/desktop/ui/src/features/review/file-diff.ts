/**
 * One file's diff for the viewer, from its two texts: the line diff
 * (`line-diff.ts`) written as a unified patch and read by the diff library
 * as it reads any patch. The hunks, their context and their order are the
 * ones the library's own path from two texts wrote (through the `diff`
 * package, whose line diff took seconds on long texts), so the viewer draws
 * what it always drew.
 */
import { formatPatch, type StructuredPatchHunk } from "diff";
import { processFile, type FileDiffMetadata, type SupportedLanguages } from "@pierre/diffs";
import { lineDiff, type LineDiff, type LineRun, type SearchBudgets } from "./line-diff";

/** Unchanged lines shown before and after each change; changes closer than twice this share a hunk. */
export const DIFF_CONTEXT_LINES = 4;

const NO_LINE_BREAK = "\\ No newline at end of file";

/** The hunks of a line diff: each line with its mark, without its line break, a line without one marked so. */
export function diffHunks({ before, after, runs }: LineDiff, context = DIFF_CONTEXT_LINES): StructuredPatchHunk[] {
  const hunks: StructuredPatchHunk[] = [];
  let lines: string[] = [];
  let open = false;
  let oldStart = 0;
  let newStart = 0;
  let oldLine = 0;
  let newLine = 0;
  const push = (mark: string, line: string) => {
    if (line.endsWith("\n")) lines.push(mark + line.slice(0, -1));
    else lines.push(mark + line, NO_LINE_BREAK);
  };
  const closing: LineRun = { kind: "common", count: 0 };
  for (let r = 0; r <= runs.length; r++) {
    const run = runs[r] ?? closing;
    if (run.kind !== "common") {
      if (!open) {
        // The hunk starts with the end of the common run before it.
        const kept = Math.min(context, runs[r - 1]?.count ?? 0);
        open = true;
        oldStart = oldLine - kept;
        newStart = newLine - kept;
        for (let i = newLine - kept; i < newLine; i++) push(" ", after[i]!);
      }
      if (run.kind === "added") {
        for (let i = newLine; i < newLine + run.count; i++) push("+", after[i]!);
        newLine += run.count;
      } else {
        for (let i = oldLine; i < oldLine + run.count; i++) push("-", before[i]!);
        oldLine += run.count;
      }
      continue;
    }
    if (open) {
      if (run.count <= 2 * context && r < runs.length - 1) {
        // Close enough to the next change: the common lines join the hunk.
        for (let i = newLine; i < newLine + run.count; i++) push(" ", after[i]!);
      } else {
        const kept = Math.min(run.count, context);
        for (let i = newLine; i < newLine + kept; i++) push(" ", after[i]!);
        hunks.push({ oldStart: oldStart + 1, oldLines: oldLine - oldStart + kept, newStart: newStart + 1, newLines: newLine - newStart + kept, lines });
        open = false;
        lines = [];
      }
    }
    oldLine += run.count;
    newLine += run.count;
  }
  return hunks;
}

/** The unified patch of one file's two texts (`budgets` for tests: the line diff's search limits). */
export function filePatch(path: string, before: string, after: string, budgets?: SearchBudgets): string {
  return formatPatch({ oldFileName: path, newFileName: path, oldHeader: undefined, newHeader: undefined, hunks: diffHunks(lineDiff(before, after, budgets)) });
}

/** The diff the viewer takes, from the patch of one file's two texts. */
export function readPatch(path: string, patch: string, before: string, after: string, lang: SupportedLanguages): FileDiffMetadata {
  const file = processFile(patch, { oldFile: { name: path, contents: before, lang }, newFile: { name: path, contents: after, lang } });
  if (file === undefined) throw new Error(`the diff of ${path} could not be read`);
  file.lang = lang;
  return file;
}

/** The diff of one file's two texts, as the viewer takes it. */
export function fileDiff(path: string, before: string, after: string, lang: SupportedLanguages, budgets?: SearchBudgets): FileDiffMetadata {
  return readPatch(path, filePatch(path, before, after, budgets), before, after, lang);
}
