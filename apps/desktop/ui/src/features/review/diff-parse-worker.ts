/// <reference lib="webworker" />
// Works out the hunks of one file diff off the page's thread: for a file of
// many thousand lines the line diff takes seconds, which on the page would
// hold every key press and frame. Answers {id, diff} or {id, error}.
import { parseDiffFromFile } from "@pierre/diffs";
import type { DiffParseAnswer, DiffParseRequest } from "./diff-parse-messages";

const scope = self as unknown as DedicatedWorkerGlobalScope;

scope.onmessage = (event: MessageEvent<DiffParseRequest>) => {
  const { id, path, before, after, lang } = event.data;
  let answer: DiffParseAnswer;
  try {
    const diff = parseDiffFromFile({ name: path, contents: before, lang }, { name: path, contents: after, lang }, { preferredDiffLib: "jsdiff" });
    answer = { id, diff };
  } catch (failure) {
    answer = { id, error: failure instanceof Error ? failure.message : String(failure) };
  }
  scope.postMessage(answer);
};
