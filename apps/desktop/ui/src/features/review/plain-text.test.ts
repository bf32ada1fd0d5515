import { expect, test } from "vitest";
import { textBlocks } from "./plain-text";

const numbered = (n: number, end = "\n") => Array.from({ length: n }, (_, i) => `line ${i}`).join("\n") + end;

test.each([
  { name: "empty", text: "", per: 3, lines: [] },
  { name: "one line without a break", text: "a", per: 3, lines: [1] },
  { name: "a lone break", text: "\n", per: 3, lines: [1] },
  { name: "fewer lines than a block", text: numbered(2), per: 3, lines: [2] },
  { name: "exactly one block", text: numbered(3), per: 3, lines: [3] },
  { name: "a last line without a break", text: numbered(7, ""), per: 3, lines: [3, 3, 1] },
  { name: "whole blocks", text: numbered(9), per: 3, lines: [3, 3, 3] },
  { name: "empty lines count", text: "\n\n\n\nx", per: 2, lines: [2, 2, 1] },
  { name: "carriage returns stay in their line", text: "a\r\nb\r\nc", per: 2, lines: [2, 1] },
])("$name", ({ text, per, lines }) => {
  const blocks = textBlocks(text, per);
  expect(blocks.map((b) => b.text).join("")).toBe(text);
  expect(blocks.map((b) => b.lines)).toEqual(lines);
  // Every block but the last ends a line, so no line is split between blocks.
  for (const block of blocks.slice(0, -1)) expect(block.text.endsWith("\n")).toBe(true);
});
