/**
 * A text shown as it is, preformatted, in blocks of lines that the browser
 * lays out only when they come near the view: a file of many thousand lines
 * would otherwise hold the page for a whole layout the moment it shows.
 */
import { useMemo } from "react";

export const PLAIN_BLOCK_LINES = 100;

/** The text cut after every `lines`-th line break; the blocks joined give the text back, each with its line count. */
export function textBlocks(text: string, lines = PLAIN_BLOCK_LINES): { text: string; lines: number }[] {
  const blocks: { text: string; lines: number }[] = [];
  let start = 0;
  let count = 0;
  for (let at = text.indexOf("\n"); at !== -1; at = text.indexOf("\n", at + 1)) {
    if (++count === lines) {
      blocks.push({ text: text.slice(start, at + 1), lines: count });
      start = at + 1;
      count = 0;
    }
  }
  // A last line without a break is a line too.
  if (start < text.length) blocks.push({ text: text.slice(start), lines: text.endsWith("\n") ? count : count + 1 });
  return blocks;
}

export function PlainText({ text }: { text: string }) {
  const blocks = useMemo(() => textBlocks(text), [text]);
  return (
    <pre className="v1-review-plain">
      {blocks.map((block, i) => (
        // A block out of view keeps the height of its lines until it is drawn.
        <span key={i} className="v1-review-plain-block" style={{ containIntrinsicSize: `auto ${block.lines}lh` }}>
          {block.text}
        </span>
      ))}
    </pre>
  );
}
