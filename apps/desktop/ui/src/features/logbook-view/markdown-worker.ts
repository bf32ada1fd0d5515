/// <reference lib="webworker" />
// Parses assistant texts off the page's thread: Markdown parsing can take
// seconds on texts that stay within the limits (long runs of emphasis or
// brackets), and the page must answer clicks meanwhile. Answers
// {id, result} or {id, error}; the page ends this worker when one text takes
// too long.
import { markdownTree } from "./markdown-tree";
import type { MarkdownAnswer, MarkdownRequest } from "./markdown-messages";

const scope = self as unknown as DedicatedWorkerGlobalScope;

scope.onmessage = (event: MessageEvent<MarkdownRequest>) => {
  const { id, text } = event.data;
  let answer: MarkdownAnswer;
  try {
    answer = { id, result: markdownTree(text) };
  } catch (failure) {
    answer = { id, error: failure instanceof Error ? failure.message : String(failure) };
  }
  try {
    scope.postMessage(answer);
  } catch (failure) {
    scope.postMessage({ id, error: failure instanceof Error ? failure.message : String(failure) } satisfies MarkdownAnswer);
  }
};
