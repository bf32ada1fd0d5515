// The messages between the page and its diff-parsing worker.
import type { FileDiffMetadata, SupportedLanguages } from "@pierre/diffs";

export interface DiffParseRequest {
  id: number;
  path: string;
  before: string;
  after: string;
  lang: SupportedLanguages;
}

/**
 * One piece of the diff (of `count`; they come in order), each in a message of its
 * own: the page unpacks each in a task of its own, where the whole diff in
 * one message would hold it for the copy of every line at once.
 */
export type DiffParseAnswer = { id: number; piece: FileDiffMetadata; count: number } | { id: number; error: string };
