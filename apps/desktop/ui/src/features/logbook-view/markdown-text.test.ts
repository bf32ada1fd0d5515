import { describe, expect, test } from "vitest";
import { PLAIN_BLOCK_CHARS, plainBlocks } from "./markdown-text";

describe("plainBlocks", () => {
  test("the blocks put back together are the text", () => {
    const text = "line\n".repeat(10_000) + "z".repeat(3 * PLAIN_BLOCK_CHARS) + "😀".repeat(PLAIN_BLOCK_CHARS);
    const blocks = plainBlocks(text);
    expect(blocks.map((b) => b.text).join("")).toBe(text);
    for (const b of blocks) expect(b.text.charCodeAt(b.text.length - 1)).not.toSatisfy((c: number) => c >= 0xd800 && c <= 0xdbff);
  });

  test.each([
    ["one unbroken line", "a".repeat(1000), 100, 10],
    ["short lines", "ab\n".repeat(100), 100, 101],
    ["lines that wrap", `${"c".repeat(250)}\n`.repeat(10), 100, 31],
    ["an empty line between", "a\n\nb", 100, 3],
  ])("rows of %s follow the wrap width", (_, text, columns, rows) => {
    expect(plainBlocks(text, columns)).toEqual([{ start: 0, text, rows }]);
  });

  test("a megabyte on one line is estimated by its wrapped rows, not as one row a block", () => {
    const blocks = plainBlocks("m".repeat(1 << 20), 120);
    expect(blocks.length).toBe(64);
    for (const b of blocks) expect(b.rows).toBe(Math.ceil(b.text.length / 120));
  });
});
