/**
 * An assistant text as Markdown with the GitHub extensions. The text comes
 * from a model, so nothing in it may act on the page: raw HTML is dropped,
 * images are named instead of loaded, and only http and https addresses
 * become links, which open outside the window through the backend (a link
 * that the web view followed itself could navigate the app away).
 */
import { memo, type MouseEvent, type ReactNode } from "react";
import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { CodeBlock } from "./code-block";

export const WEB_ADDRESS = /^https?:\/\//i;

export interface MarkdownTextProps {
  text: string;
  /** Opens an http or https address outside the window. */
  openExternal(url: string): void;
  copyText(text: string): Promise<void>;
}

interface HastNode {
  type: string;
  value?: string;
  tagName?: string;
  properties?: Record<string, unknown>;
  children?: HastNode[];
}

/** The text under a node, collected without recursion. */
function textOf(node: HastNode): string {
  let text = "";
  const stack: HastNode[] = [node];
  while (stack.length > 0) {
    const next = stack.pop()!;
    if (next.type === "text") text += next.value ?? "";
    else if (next.children) for (let i = next.children.length - 1; i >= 0; i--) stack.push(next.children[i]!);
  }
  return text;
}

function languageOf(code: HastNode): string {
  const classes = code.properties?.className;
  if (!Array.isArray(classes)) return "";
  for (const c of classes) if (typeof c === "string" && c.startsWith("language-")) return c.slice("language-".length);
  return "";
}

/** Keeps http and https addresses; every other address is dropped, so its link shows as text. */
export function keepWebAddress(url: string): string {
  return WEB_ADDRESS.test(url) ? url : "";
}

export const MarkdownText = memo(function MarkdownText({ text, openExternal, copyText }: MarkdownTextProps) {
  const components: Components = {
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
    pre({ node, children }): ReactNode {
      const code = (node as HastNode | undefined)?.children?.find((c) => c.type === "element" && c.tagName === "code");
      if (!code) return <pre>{children}</pre>;
      const body = textOf(code);
      return (
        <CodeBlock
          code={body.endsWith("\n") ? body.slice(0, -1) : body}
          language={languageOf(code)}
          copyText={copyText}
        />
      );
    },
  };
  return (
    <div className="v1-markdown">
      <Markdown remarkPlugins={[remarkGfm]} skipHtml urlTransform={keepWebAddress} components={components}>
        {text}
      </Markdown>
    </div>
  );
});
