import { describe, expect, test } from "vitest";
import { containerDepth, MARKDOWN_LIMITS, markdownSourceEnd, markdownTree, type Element, type ElementContent, type Root } from "./markdown-tree";

function depthOf(tree: Root | undefined): number {
  let deepest = 0;
  const stack: [ElementContent | Root, number][] = tree ? [[tree, 0]] : [];
  while (stack.length > 0) {
    const [node, level] = stack.pop()!;
    deepest = Math.max(deepest, level);
    if (node.type === "root" || node.type === "element") for (const child of node.children) stack.push([child as ElementContent, level + 1]);
  }
  return deepest;
}

const tags = (tree: Root | undefined) => tree?.children.filter((c): c is Element => c.type === "element").map((c) => c.tagName);

describe("containerDepth", () => {
  test.each([
    ["plain text", 0],
    ["-x, not a marker", 0],
    ["1.x, not a marker", 0],
    ["- item", 1],
    ["- - - item", 3],
    ["  - nested by indentation", 2],
    ["> > quoted twice", 2],
    ["> - > - pairs", 4],
    ["1. 2) ordered", 2],
    ["\t- a tab is four columns", 3],
    ["-", 1],
  ])("%s", (line, depth) => {
    expect(containerDepth(line, 0, line.length)).toBe(depth);
  });
});

describe("markdownTree bounds the work per message", () => {
  const intro = "Intro with **bold** text.\n\n";
  // The shapes that took the parser seconds to minutes or overflowed the stack.
  test.each([
    ["10,000 nested list levels", "- ".repeat(10_000) + "deep"],
    ["5,000 nested quote-list pairs", "> - ".repeat(5_000) + "deep"],
    ["10,000 nested quotes", ">".repeat(10_000) + " deep"],
  ])("%s: the intro is Markdown, the deep line and after are plain", (_name, deep) => {
    const text = `${intro}${deep}\n\nAfter.`;
    const result = markdownTree(text);
    expect(tags(result.tree)).toEqual(["p"]);
    expect(result.restStart).toBe(intro.length);
    expect(text.slice(result.restStart).startsWith(deep.slice(0, 20))).toBe(true);
  });

  test("lists nest up to the limit, deeper lines are plain", () => {
    const lines = Array.from({ length: 40 }, (_, i) => `${"  ".repeat(i)}- level ${i}`);
    const text = lines.join("\n");
    const result = markdownTree(text);
    expect(result.restStart).toBe(text.indexOf(`- level ${MARKDOWN_LIMITS.containerDepth}`) - 2 * MARKDOWN_LIMITS.containerDepth);
    expect(depthOf(result.tree)).toBeGreaterThanOrEqual(2 * MARKDOWN_LIMITS.containerDepth);
    expect(depthOf(result.tree)).toBeLessThanOrEqual(MARKDOWN_LIMITS.treeDepth + 1);
  });

  test("inline nesting past the tree's depth leaves that block plain", () => {
    const deep = `${"*".repeat(400)}a${"*".repeat(400)}`;
    const result = markdownTree(`${intro}${deep}\n\nAfter.`);
    expect(tags(result.tree)).toEqual(["p"]);
    expect(result.restStart).toBe(intro.length);
    expect(markdownTree(deep)).toEqual({ restStart: 0 });
  });

  test("a block that passes the element limit starts the plain part", () => {
    const list = "- *a*\n".repeat(15_000);
    const result = markdownTree(`${intro}${list}`);
    expect(tags(result.tree)).toEqual(["p"]);
    expect(result.restStart).toBe(intro.length);
  });

  test("a 5 MB text is Markdown up to the character limit, cut at a line start", () => {
    const text = "A paragraph of *prose* with [a link](https://example.com).\n\n".repeat(90_000);
    expect(text.length).toBeGreaterThan(5_000_000);
    const end = markdownSourceEnd(text);
    expect(end).toBeLessThanOrEqual(MARKDOWN_LIMITS.chars);
    expect(end).toBeGreaterThan(MARKDOWN_LIMITS.chars - 100);
    expect(text[end - 1]).toBe("\n");
    const result = markdownTree(text);
    expect(result.restStart).toBe(end);
    expect(tags(result.tree)?.every((t) => t === "p")).toBe(true);
  });

  test("one line longer than the limit is cut inside, never between a surrogate pair", () => {
    const text = "a".repeat(MARKDOWN_LIMITS.chars - 1) + "😀".repeat(10);
    expect(markdownSourceEnd(text)).toBe(MARKDOWN_LIMITS.chars - 1);
  });

  test.each([
    ["a fence opened before the cut", "Intro.\n\n```ts\n", "", "a".repeat(MARKDOWN_LIMITS.chars + 10)],
    ["a tilde fence with code lines", "Intro.\n\n", "~~~\n", "x\n".repeat(MARKDOWN_LIMITS.chars)],
    ["a fence whose closing line is shorter", "Intro.\n\n", "````py\n```\n", "y".repeat(MARKDOWN_LIMITS.chars)],
  ])("a cut inside %s moves to the fence's first line", (_, before, fence, body) => {
    const prefix = before.endsWith("```ts\n") ? before.slice(0, -"```ts\n".length) : before;
    const text = before + fence + body;
    expect(markdownSourceEnd(text)).toBe(prefix.length);
    const result = markdownTree(text);
    expect(result.restStart).toBe(prefix.length);
    expect(tags(result.tree)).toEqual(["p"]);
  });

  test("a closed fence before the cut stays Markdown", () => {
    const text = "```ts\nconst a = 1;\n```\n" + "a".repeat(MARKDOWN_LIMITS.chars);
    expect(markdownSourceEnd(text)).toBe("```ts\nconst a = 1;\n```\n".length);
    expect(tags(markdownTree(text).tree)).toEqual(["pre"]);
  });

  test("short and ordinary texts are whole Markdown", () => {
    const text = "# Title\n\n- one\n- two\n\n> quote\n\n```ts\nconst a = 1;\n```\n";
    const result = markdownTree(text);
    expect(result.restStart).toBe(text.length);
    expect(tags(result.tree)).toEqual(["h1", "ul", "blockquote", "pre"]);
  });
});
