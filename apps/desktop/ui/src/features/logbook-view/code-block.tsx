import { Check, Copy } from "lucide-react";
import { memo, useEffect, useRef, useState } from "react";
import { IconButton } from "../../ui/button";
import { highlight } from "./highlight";

export const COPIED_MS = 1800;
export const CLIPBOARD_REFUSED = "Clipboard unavailable. Select the code to copy it.";

export interface CodeBlockProps {
  code: string;
  /** The fence's info word; empty for none. */
  language: string;
  /** Writes text to the clipboard; rejects when the clipboard refuses. */
  copyText(text: string): Promise<void>;
}

/**
 * A code block of an assistant text: its language, a copy button, and the
 * code, plain until its highlighted form is ready (and when there is none).
 */
export const CodeBlock = memo(function CodeBlock({ code, language, copyText }: CodeBlockProps) {
  const [html, setHtml] = useState<{ code: string; language: string; html: string }>();
  const [copy, setCopy] = useState<"idle" | "copied" | "refused">("idle");
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);

  useEffect(() => {
    let current = true;
    highlight(code, language).then(
      (result) => {
        // A result for code that has since changed is dropped.
        if (current) setHtml(result === undefined ? undefined : { code, language, html: result });
      },
      () => {
        if (current) setHtml(undefined);
      },
    );
    return () => {
      current = false;
    };
  }, [code, language]);

  useEffect(() => () => clearTimeout(timer.current), []);

  const onCopy = () => {
    copyText(code).then(
      () => {
        setCopy("copied");
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopy("idle"), COPIED_MS);
      },
      () => setCopy("refused"),
    );
  };

  const ready = html !== undefined && html.code === code && html.language === language;
  const label = copy === "copied" ? "Code copied" : "Copy code";
  return (
    <div className="v1-code-block">
      <div className="v1-code-block-bar">
        <span className="v1-code-language">{language || "Code"}</span>
        <IconButton
          label={label}
          icon={copy === "copied" ? <Check aria-hidden="true" size={14} /> : <Copy aria-hidden="true" size={14} />}
          onClick={onCopy}
        />
      </div>
      {copy === "refused" && (
        <p className="v1-code-refused" role="status">
          {CLIPBOARD_REFUSED}
        </p>
      )}
      {ready ? (
        // Only shiki's output is set as HTML; shiki escapes the code.
        <div className="v1-code-body" data-highlighted="true" dangerouslySetInnerHTML={{ __html: html.html }} />
      ) : (
        <div className="v1-code-body" data-highlighted="false">
          <pre>
            <code>{code}</code>
          </pre>
        </div>
      )}
    </div>
  );
});
