/**
 * An assistant text as Markdown with the GitHub extensions. The text comes
 * from a model, so nothing in it may act on the page: raw HTML is dropped,
 * images are named instead of loaded, and only http and https addresses
 * become links, which open outside the window through the backend (a link
 * that the web view followed itself could navigate the app away).
 *
 * The work per text is bounded (markdown-tree.ts): a text shows as plain
 * text until its Markdown is parsed, and what lies past the limits stays
 * plain text, in blocks that the browser lays out only near the view.
 */
import { toJsxRuntime, type Components } from "hast-util-to-jsx-runtime";
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { Fragment, jsx, jsxs } from "react/jsx-runtime";
import { CodeBlock } from "./code-block";
import { markdownParser, type MarkdownParser } from "./markdown-parser";
import { WEB_ADDRESS, type Element, type ElementContent, type MarkdownTree, type Root } from "./markdown-tree";

export { WEB_ADDRESS };

/** Plain text is drawn in blocks of about this many characters, cut at line ends. */
export const PLAIN_BLOCK_CHARS = 16 * 1024;
/** The height a block not yet laid out is taken to have, per row. */
const PLAIN_LINE_PX = 20;

export interface MarkdownTextProps {
  text: string;
  /** Opens an http or https address outside the window. */
  openExternal(url: string): void;
  copyText(text: string): Promise<void>;
  /** The interface's one parser when not given. */
  parser?: MarkdownParser;
}

/** The text under a node, collected without recursion. */
function textOf(node: ElementContent): string {
  let text = "";
  const stack: ElementContent[] = [node];
  while (stack.length > 0) {
    const next = stack.pop()!;
    if (next.type === "text") text += next.value;
    else if (next.type === "element") for (let i = next.children.length - 1; i >= 0; i--) stack.push(next.children[i]!);
  }
  return text;
}

function languageOf(code: Element): string {
  const classes = code.properties.className;
  if (!Array.isArray(classes)) return "";
  for (const c of classes) if (typeof c === "string" && c.startsWith("language-")) return c.slice("language-".length);
  return "";
}

/** Keeps http and https addresses; every other address is dropped, so its link shows as text. */
export function keepWebAddress(url: string): string {
  return WEB_ADDRESS.test(url) ? url : "";
}

/** Columns taken for a block's wrap width until the text's own width is known. */
const DEFAULT_COLUMNS = 80;

/**
 * Line-end cuts of `text` into blocks of about PLAIN_BLOCK_CHARS, each with
 * the rows it takes when wrapped at `columns`: a block not yet laid out is
 * given that height, so one long unbroken line is not taken for one row
 * (every block would then seem near the view and be laid out at once).
 */
export function plainBlocks(text: string, columns = DEFAULT_COLUMNS): { start: number; text: string; rows: number }[] {
  const width = Math.max(1, Math.floor(columns));
  const blocks = [];
  for (let start = 0; start < text.length; ) {
    let end = start + PLAIN_BLOCK_CHARS;
    if (end < text.length) {
      const lineEnd = text.indexOf("\n", end);
      end = lineEnd < 0 || lineEnd - end > PLAIN_BLOCK_CHARS ? end : lineEnd + 1;
      // Never between the halves of a surrogate pair.
      const c = text.charCodeAt(end - 1);
      if (c >= 0xd800 && c <= 0xdbff) end++;
    } else {
      end = text.length;
    }
    const part = text.slice(start, end);
    let rows = 0;
    for (let from = 0; from <= part.length; ) {
      let to = part.indexOf("\n", from);
      if (to < 0) to = part.length;
      rows += Math.max(1, Math.ceil((to - from) / width));
      from = to + 1;
    }
    blocks.push({ start, text: part, rows });
    start = end;
  }
  return blocks;
}

/** How many characters of the plain text's font fit across `element`. */
function columnsOf(element: HTMLElement): number | undefined {
  const probe = document.createElement("pre");
  probe.textContent = "0".repeat(100);
  probe.style.cssText = "position:absolute;visibility:hidden;white-space:pre;contain:none;content-visibility:visible";
  element.appendChild(probe);
  const charWidth = probe.getBoundingClientRect().width / 100;
  probe.remove();
  const width = element.clientWidth;
  return charWidth > 0 && width > 0 ? width / charWidth : undefined;
}

function PlainText({ text }: { text: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const [columns, setColumns] = useState(DEFAULT_COLUMNS);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const measured = columnsOf(element);
    if (measured !== undefined) setColumns(Math.floor(measured));
  }, []);
  const blocks = useMemo(() => plainBlocks(text, columns), [text, columns]);
  return (
    <div className="v1-md-plain" ref={ref}>
      {blocks.map((block) => (
        <pre key={block.start} style={{ containIntrinsicSize: `auto ${block.rows * PLAIN_LINE_PX}px` }}>
          {block.text}
        </pre>
      ))}
    </div>
  );
}

function components(openExternal: (url: string) => void, copyText: (text: string) => Promise<void>): Components {
  return {
    a({ href, children }) {
      if (typeof href !== "string" || !WEB_ADDRESS.test(href)) return <>{children}</>;
      const open = (event: MouseEvent<HTMLAnchorElement>) => {
        event.preventDefault();
        if (event.type === "click" || event.button === 1) openExternal(href);
      };
      return (
        <a href={href} target="_blank" rel="noopener noreferrer" onClick={open} onAuxClick={open}>
          {children}
        </a>
      );
    },
    img({ alt }) {
      return <span className="v1-md-image">{alt ? `Image: ${alt}` : "Image"}</span>;
    },
    pre({ node, children }: { node?: Element; children?: ReactNode }): ReactNode {
      const code = node?.children.find((c): c is Element => c.type === "element" && c.tagName === "code");
      if (!code) return <pre>{children}</pre>;
      const body = textOf(code);
      return (
        <CodeBlock code={body.endsWith("\n") ? body.slice(0, -1) : body} language={languageOf(code)} copyText={copyText} />
      );
    },
  };
}

function render(tree: Root, openExternal: (url: string) => void, copyText: (text: string) => Promise<void>): ReactNode {
  return toJsxRuntime(tree, {
    Fragment,
    jsx,
    jsxs,
    components: components(openExternal, copyText),
    ignoreInvalidStyle: true,
    passKeys: true,
    passNode: true,
  });
}

export const MarkdownText = memo(function MarkdownText({ text, openExternal, copyText, parser = markdownParser }: MarkdownTextProps) {
  const [parsed, setParsed] = useState<{ text: string; result: MarkdownTree }>();
  const result = parsed?.text === text ? parsed.result : parser.get(text);

  useEffect(() => {
    if (result !== undefined) return;
    let current = true;
    void parser.parse(text).then((r) => {
      if (current) setParsed({ text, result: r });
    });
    return () => {
      current = false;
    };
  }, [parser, text, result]);

  const markdown = useMemo(
    () => (result?.tree ? render(result.tree, openExternal, copyText) : null),
    [result, openExternal, copyText],
  );
  const rest = result === undefined ? text : text.slice(result.restStart);
  return (
    <div className="v1-markdown" data-parsed={result === undefined ? "false" : "true"}>
      {markdown}
      {rest !== "" && <PlainText text={rest} />}
    </div>
  );
});
