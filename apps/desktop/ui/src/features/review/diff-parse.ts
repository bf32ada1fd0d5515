/**
 * The page's side of the diff-parsing worker: one worker, made on first use,
 * answering requests by id. A request whose answer is no longer wanted is
 * simply never looked at.
 */
import type { FileDiffMetadata, SupportedLanguages } from "@pierre/diffs";
import type { DiffParseAnswer, DiffParseRequest } from "./diff-parse-messages";
import ParseWorker from "./diff-parse-worker?worker";

let worker: Worker | undefined;
let next = 0;
const waiting = new Map<number, { pieces: FileDiffMetadata[]; resolve(pieces: FileDiffMetadata[]): void; reject(error: Error): void }>();

function theWorker(): Worker {
  if (worker) return worker;
  worker = new ParseWorker();
  worker.onmessage = (event: MessageEvent<DiffParseAnswer>) => {
    const answer = event.data;
    const entry = waiting.get(answer.id);
    if (!entry) return;
    if ("error" in answer) {
      waiting.delete(answer.id);
      entry.reject(new Error(answer.error));
      return;
    }
    entry.pieces.push(answer.piece);
    if (entry.pieces.length === answer.count) {
      waiting.delete(answer.id);
      entry.resolve(entry.pieces);
    }
  };
  worker.onerror = (event) => {
    event.preventDefault();
    // A worker that fails to load or breaks fails every request it holds; the next one starts afresh.
    const failure = new Error(`the diff worker failed: ${event.message || "it could not start"}`);
    for (const entry of waiting.values()) entry.reject(failure);
    waiting.clear();
    worker?.terminate();
    worker = undefined;
  };
  return worker;
}

/** The hunks between two texts of one file, worked out in the background, in pieces of whole hunks. */
export function parseDiffInBackground(path: string, before: string, after: string, lang: SupportedLanguages): Promise<FileDiffMetadata[]> {
  return new Promise((resolve, reject) => {
    const id = ++next;
    waiting.set(id, { pieces: [], resolve, reject });
    const request: DiffParseRequest = { id, path, before, after, lang };
    theWorker().postMessage(request);
  });
}
