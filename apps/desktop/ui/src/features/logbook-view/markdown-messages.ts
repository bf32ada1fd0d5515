/** The Markdown worker's messages. */
import type { MarkdownTree } from "./markdown-tree";

export interface MarkdownRequest {
  id: number;
  text: string;
}

export type MarkdownAnswer = { id: number; result: MarkdownTree } | { id: number; error: string };
