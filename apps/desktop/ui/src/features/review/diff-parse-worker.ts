/// <reference lib="webworker" />
// Works out the hunks of one file diff off the page's thread: for a file of
// many thousand lines the line diff, the reading of its patch and the
// pieces take tens of milliseconds, which on the page would hold key presses
// and frames. Answers with the diff's pieces, one message each, or
// {id, error}. The latest line diff's time is in the worker's performance
// timeline as LINE_DIFF_MEASURE (the review benchmark reads it).
import { diffPieces } from "./diff-pieces";
import { filePatch, readPatch } from "./file-diff";
import type { DiffParseAnswer, DiffParseRequest } from "./diff-parse-messages";

const LINE_DIFF_MEASURE = "review line diff";

const scope = self as unknown as DedicatedWorkerGlobalScope;

scope.onmessage = (event: MessageEvent<DiffParseRequest>) => {
  const { id, path, before, after, lang } = event.data;
  let pieces;
  try {
    const start = performance.now();
    const patch = filePatch(path, before, after);
    performance.clearMeasures(LINE_DIFF_MEASURE);
    performance.measure(LINE_DIFF_MEASURE, { start });
    pieces = diffPieces(readPatch(path, patch, before, after, lang));
  } catch (failure) {
    const answer: DiffParseAnswer = { id, error: failure instanceof Error ? failure.message : String(failure) };
    scope.postMessage(answer);
    return;
  }
  for (const piece of pieces) {
    const answer: DiffParseAnswer = { id, piece, count: pieces.length };
    scope.postMessage(answer);
  }
};
