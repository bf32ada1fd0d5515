/// <reference lib="webworker" />
// Works out the hunks of one file diff off the page's thread: for a file of
// many thousand lines the line diff takes seconds, which on the page would
// hold every key press and frame. Answers with the diff's pieces, one message
// each, or {id, error}.
import { parseDiffFromFile } from "@pierre/diffs";
import { diffPieces } from "./diff-pieces";
import type { DiffParseAnswer, DiffParseRequest } from "./diff-parse-messages";

const scope = self as unknown as DedicatedWorkerGlobalScope;

scope.onmessage = (event: MessageEvent<DiffParseRequest>) => {
  const { id, path, before, after, lang } = event.data;
  let pieces;
  try {
    pieces = diffPieces(parseDiffFromFile({ name: path, contents: before, lang }, { name: path, contents: after, lang }, { preferredDiffLib: "jsdiff" }));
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
