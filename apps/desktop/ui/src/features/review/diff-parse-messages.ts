// The messages between the page and its diff-parsing worker.
import type { FileDiffMetadata, SupportedLanguages } from "@pierre/diffs";

export interface DiffParseRequest {
  id: number;
  path: string;
  before: string;
  after: string;
  lang: SupportedLanguages;
}

export type DiffParseAnswer = { id: number; diff: FileDiffMetadata } | { id: number; error: string };
