/**
 * An assistant text as a bounded HTML tree (hast): the Markdown parser's
 * work grows faster than the text with the nesting of lists and quotes (a
 * few thousand levels take minutes), and the tree's consumers walk it
 * recursively. So only a bounded prefix of the text is parsed as Markdown
 * and the rest is shown as plain text:
 *   - before parsing, the text is cut before the first line that opens more
 *     than `containerDepth` lists and quotes, and at `chars` (at a line end);
 *   - after parsing, the tree is cut before the first top-level block that
 *     nests deeper than `treeDepth` or would pass `elements` in all.
 * The same function runs in the Markdown worker and, for short texts, on the
 * page. Raw HTML is dropped and only http and https addresses are kept.
 */
import type { toJsxRuntime } from "hast-util-to-jsx-runtime";
import remarkGfm from "remark-gfm";
import remarkParse from "remark-parse";
import remarkRehype from "remark-rehype";
import { unified } from "unified";
import { cut } from "./cut-text";

// The HTML tree's types, as its renderer takes them.
type HastNodes = Parameters<typeof toJsxRuntime>[0];
export type Root = Extract<HastNodes, { type: "root" }>;
export type Element = Extract<HastNodes, { type: "element" }>;
export type ElementContent = Element["children"][number];
type RootContent = Root["children"][number];

export const MARKDOWN_LIMITS = {
  /** Characters of a message parsed as Markdown. */
  chars: 100_000,
  /** Lists and quotes open on one line. */
  containerDepth: 32,
  /** Depth of the HTML tree (a list level costs two, a quote-list pair three). */
  treeDepth: 96,
  /** Elements of the HTML tree. */
  elements: 20_000,
  /** Texts up to this long are parsed on the page: at worst some tens of milliseconds. */
  pageChars: 2_000,
  /** The worker's time for one message before it is shown as plain text. */
  workerMs: 5_000,
} as const;

export const WEB_ADDRESS = /^https?:\/\//i;

/** The tree of `text.slice(0, restStart)`, or none; `text.slice(restStart)` is shown plain. */
export interface MarkdownTree {
  tree?: Root;
  restStart: number;
}

// remark-rehype without dangerous HTML drops raw HTML nodes.
const processor = unified().use(remarkParse).use(remarkGfm).use(remarkRehype);

function isListMarker(text: string, i: number, end: number): number {
  const c = text[i];
  let j = i;
  if (c === "-" || c === "+" || c === "*") j = i + 1;
  else {
    while (j < end && j - i < 9 && text[j]! >= "0" && text[j]! <= "9") j++;
    if (j === i || j >= end || (text[j] !== "." && text[j] !== ")")) return 0;
    j++;
  }
  return j === end || text[j] === " " || text[j] === "\t" ? j - i : 0;
}

/**
 * Lists and quotes a line opens or continues, counted from its leading
 * markers and indentation: each marker counts one, and every two columns of
 * indentation beyond the blank that follows a marker one more (a nested list
 * needs at least two). Never less than the parser's own count; stops
 * counting past `cap`.
 */
export function containerDepth(text: string, start: number, end: number, cap = MARKDOWN_LIMITS.containerDepth): number {
  let depth = 0;
  let i = start;
  let afterMarker = false;
  while (i < end && depth <= cap) {
    let columns = 0;
    while (i < end && (text[i] === " " || text[i] === "\t")) columns += text[i++] === "\t" ? 4 : 1;
    if (afterMarker && columns > 0) columns--;
    depth += Math.floor(columns / 2);
    if (i >= end) break;
    if (text[i] === ">") {
      depth++;
      i++;
      afterMarker = true;
      continue;
    }
    const marker = isListMarker(text, i, end);
    if (marker === 0) break;
    depth++;
    i += marker;
    afterMarker = true;
  }
  return depth;
}

/** The fence a line opens or closes: its character and length, or none. */
function fenceOf(text: string, start: number, end: number): { mark: string; length: number; info: boolean } | undefined {
  let i = start;
  while (i < end && i - start < 4 && text[i] === " ") i++;
  if (i - start > 3) return undefined;
  const mark = text[i];
  if (mark !== "`" && mark !== "~") return undefined;
  let j = i;
  while (j < end && text[j] === mark) j++;
  if (j - i < 3) return undefined;
  const info = text.slice(j, end).trim();
  if (mark === "`" && info.includes("`")) return undefined;
  return { mark, length: j - i, info: info !== "" };
}

/**
 * Where the Markdown part of `text` ends: before the first too deeply
 * nested line, and within `chars`. A cut inside a fenced code block moves
 * to the fence's first line, so the block is shown whole as plain text
 * rather than as an empty block followed by its code. Fences are only
 * followed to move the cut earlier, never to skip a check.
 */
export function markdownSourceEnd(text: string): number {
  const limit = MARKDOWN_LIMITS.chars;
  let open: { mark: string; length: number; start: number } | undefined;
  for (let start = 0; start < text.length; ) {
    let end = text.indexOf("\n", start);
    if (end < 0) end = text.length;
    if (end > limit || containerDepth(text, start, end) > MARKDOWN_LIMITS.containerDepth) {
      if (open) return open.start;
      return start > 0 || end <= limit ? start : cut(text, limit).length;
    }
    const fence = fenceOf(text, start, end);
    if (!open) {
      if (fence) open = { mark: fence.mark, length: fence.length, start };
    } else if (fence && fence.mark === open.mark && fence.length >= open.length && !fence.info) {
      open = undefined;
    }
    start = end + 1;
  }
  return text.length;
}

/** Depth and element count of a subtree, walked without recursion. */
function measure(node: RootContent): { depth: number; elements: number } {
  let depth = 0;
  let elements = 0;
  const stack: [RootContent, number][] = [[node, 1]];
  while (stack.length > 0) {
    const [next, level] = stack.pop()!;
    if (next.type !== "element") continue;
    elements++;
    if (level > depth) depth = level;
    for (const child of next.children) stack.push([child, level + 1]);
  }
  return { depth, elements };
}

/** Drops every address but http and https, so such links and images show their text alone. */
function keepWebAddresses(node: Element): void {
  const stack: Element[] = [node];
  while (stack.length > 0) {
    const next = stack.pop()!;
    for (const key of ["href", "src"]) {
      const value = next.properties[key];
      if (value !== undefined && !WEB_ADDRESS.test(String(value))) next.properties[key] = "";
    }
    for (const child of next.children) if (child.type === "element") stack.push(child);
  }
}

/** The bounded tree of an assistant text. Throws what the parser throws. */
export function markdownTree(text: string): MarkdownTree {
  const end = markdownSourceEnd(text);
  if (end === 0) return { restStart: 0 };
  const source = end === text.length ? text : text.slice(0, end);
  const tree = processor.runSync(processor.parse(source)) as Root;
  let elements = 0;
  const children = tree.children;
  for (let i = 0; i < children.length; i++) {
    const child = children[i]!;
    const size = measure(child);
    elements += size.elements;
    if (size.depth > MARKDOWN_LIMITS.treeDepth || elements > MARKDOWN_LIMITS.elements) {
      // The rest of the text from this block on; blank text between blocks has no position.
      const from = children.slice(i).find((c) => c.position?.start.offset !== undefined);
      const restStart = from?.position?.start.offset ?? end;
      tree.children = children.slice(0, i);
      return { tree: i > 0 ? tree : undefined, restStart };
    }
    if (child.type === "element") keepWebAddresses(child);
  }
  return { tree, restStart: end };
}
