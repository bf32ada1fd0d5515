import { act, cleanup, fireEvent, render as renderPlain, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import type { LogbookMessage } from "../../records/logbook-types";
import { CLIPBOARD_REFUSED, CodeBlock, COPIED_MS } from "./code-block";
import { HIGHLIGHT_MAX_CODE } from "./highlight";
import { LogbookMemory } from "./logbook-memory";
import { appendPendingRow, logbookRows } from "./logbook-rows";
import { MarkdownText } from "./markdown-text";
import { TimelineRowView, type RowServices } from "./timeline-rows";
import type { ReactElement } from "react";
import { TooltipProvider } from "../../ui/button";

afterEach(cleanup);

// Icon buttons show their label as a tooltip, which needs the app's provider.
const render = (ui: ReactElement) => renderPlain(ui, { wrapper: TooltipProvider });

function services(patch: Partial<RowServices> = {}): RowServices {
  const memory = new LogbookMemory();
  return {
    openExternal: vi.fn(),
    copyText: vi.fn(async () => {}),
    isOpen: (id) => memory.openCalls("s").has(id),
    setOpen: (id, open) => memory.setOpen("s", id, open),
    ...patch,
  };
}

function renderRows(messages: LogbookMessage[], s = services()) {
  const rows = logbookRows(messages);
  return render(
    <div>
      {rows.map((row) => (
        <TimelineRowView key={row.key} row={row} services={s} />
      ))}
    </div>,
  );
}

describe("rows by message kind", () => {
  test("a user message is plain text; an assistant's is Markdown; each is labelled by its author", () => {
    renderRows([
      { role: "user", text: "Use **bold** here", clientId: "c", inputId: "i" },
      { role: "assistant", text: "Done **now**", tools: [] },
    ]);
    expect(screen.getByRole("article", { name: "You" }).textContent).toBe("Use **bold** here");
    const answer = screen.getByRole("article", { name: "Verdanook" });
    expect(answer.querySelector("strong")?.textContent).toBe("now");
  });

  test("a pending row is marked as awaiting confirmation", () => {
    const rows = appendPendingRow([], { id: "p", text: "wait", mode: "prompt", status: "sending" }, "c");
    render(<TimelineRowView row={rows[0]!} services={services()} />);
    expect(screen.getByRole("article", { name: "You, Awaiting confirmation" }).dataset.pending).toBe("true");
  });

  test("a tool message of its own is a closed disclosure showing its text when opened", async () => {
    const { container } = renderRows([{ role: "tool", callId: "call-9", text: "boom", failed: true }]);
    const summary = container.querySelector("summary")!;
    expect(summary.textContent).toBe("Tool failedcall-9");
    expect(summary.closest("details")!.open).toBe(false);
    expect(screen.queryByText("boom")).toBeNull();
    fireEvent.click(summary);
    await screen.findByText("boom");
  });
});

describe("tool activity", () => {
  const call = (id: string, name = "bash", args = '{"command":"npm test\\nmore"}') => ({ id, name, arguments: args });
  const messages: LogbookMessage[] = [
    { role: "assistant", text: "", tools: [call("run"), call("ok", "read_file", '{"path":"a.ts"}'), call("bad"), call("empty")] },
    { role: "tool", callId: "ok", text: "file body", failed: false },
    { role: "tool", callId: "bad", text: "exit 1", failed: true },
    { role: "tool", callId: "empty", text: "", failed: false },
  ];
  const summaries = (container: HTMLElement) => [...container.querySelectorAll("summary")];

  test("running, completed, failed and empty results", async () => {
    const { container } = renderRows(messages);
    const [running, completed, failed, empty] = summaries(container);
    expect(running!.textContent).toBe("Runnpm test");
    expect(running!.querySelector(".v1-tool-hint")?.getAttribute("title")).toBe("npm test");
    expect(completed!.textContent).toBe("Reada.ts");
    expect(screen.getAllByRole("img", { name: "Completed" })).toHaveLength(2);
    expect(failed!.textContent).toContain("Failed");
    expect([...container.querySelectorAll("details")].map((d) => d.dataset.status)).toEqual(["running", "completed", "failed", "completed"]);

    fireEvent.click(running!);
    await screen.findByText('{"command":"npm test\\nmore"}');
    expect(screen.queryByText("Output")).toBeNull();
    fireEvent.click(completed!);
    expect((await screen.findByText("Output")).nextElementSibling?.textContent).toBe("file body");
    fireEvent.click(failed!);
    expect((await screen.findByText("Tool failed")).nextElementSibling?.textContent).toBe("exit 1");
    fireEvent.click(empty!);
    await screen.findByText("Completed without output.");
  });

  test("an opened activity stays open when its row is rendered anew", async () => {
    const s = services();
    const first = renderRows(messages, s);
    fireEvent.click(summaries(first.container)[1]!);
    await screen.findByText("Output");
    first.unmount();
    const again = renderRows(messages, s);
    expect([...again.container.querySelectorAll("details")].map((d) => d.open)).toEqual([false, true, false, false]);
  });
});

describe("Markdown", () => {
  const md = (text: string, s = services()) => render(<MarkdownText text={text} openExternal={s.openExternal} copyText={s.copyText} />);

  test("only http and https addresses are links, and they open outside through the backend", () => {
    const s = services();
    md(
      "[safe](https://example.com/a) [plain](HTTP://example.com/b) [evil](javascript:alert(1)) [file](/etc/passwd) " +
        "[mail](mailto:a@b.c) [rel](docs/readme.md) www.example.org",
      s,
    );
    const links = screen.getAllByRole("link");
    expect(links.map((a) => a.getAttribute("href"))).toEqual(["https://example.com/a", "HTTP://example.com/b", "http://www.example.org"]);
    for (const a of links) {
      expect(a.getAttribute("target")).toBe("_blank");
      expect(a.getAttribute("rel")).toBe("noopener noreferrer");
    }
    for (const text of ["evil", "file", "mail", "rel"]) expect(screen.getByText(text, { exact: false }).closest("a")).toBeNull();
    const click = fireEvent.click(links[0]!);
    expect(click).toBe(false); // the web view does not follow it
    expect(s.openExternal).toHaveBeenCalledWith("https://example.com/a");
  });

  test("raw HTML is dropped and images are named, never loaded", () => {
    const { container } = md('<b>bold</b> <script>alert(1)</script> text\n\n![a chart](https://example.com/x.png) ![](https://e.com/y.png)\n\n<img src="x" onerror="alert(1)">');
    expect(container.querySelector("b, script, img, iframe")).toBeNull();
    expect(container.textContent).toContain("Image: a chart");
    expect(container.textContent).toMatch(/Image$/m);
    // The tags go; the words between them are only text.
    expect(container.textContent).toContain("bold alert(1) text");
    expect(container.textContent).not.toContain("onerror");
  });

  test("GitHub extensions: tables, strikethrough, task lists, footnotes", () => {
    const { container } = md("| a | b |\n|---|---|\n| 1 | 2 |\n\n~~gone~~\n\n- [x] done\n\nNote[^1]\n\n[^1]: the note");
    expect(container.querySelectorAll("td")).toHaveLength(2);
    expect(container.querySelector("del")?.textContent).toBe("gone");
    expect(container.querySelector('input[type="checkbox"]')).not.toBeNull();
    expect(container.textContent).toContain("the note");
  });

  test("fenced and indented code become code blocks with the fence's word as language", async () => {
    const { container } = md("```ts title\nconst a = 1;\n\n```\n\n    indented\n\n```\nplain\n```");
    const blocks = container.querySelectorAll(".v1-code-block");
    expect([...blocks].map((b) => b.querySelector(".v1-code-language")?.textContent)).toEqual(["ts", "Code", "Code"]);
    expect(blocks[0]!.querySelector("code")?.textContent).toBe("const a = 1;\n");
    expect(blocks[1]!.querySelector("code")?.textContent).toBe("indented");
    await waitFor(() => expect(blocks[0]!.querySelector('[data-highlighted="true"]')).not.toBeNull(), { timeout: 20_000 });
  });
});

describe("CodeBlock", () => {
  test("code in an unknown language or over the limit stays plain", async () => {
    const long = "a".repeat(HIGHLIGHT_MAX_CODE + 1);
    const { container } = render(
      <>
        <CodeBlock code="SELECT 1;" language="sql" copyText={async () => {}} />
        <CodeBlock code={long} language="js" copyText={async () => {}} />
        <CodeBlock code="let x = 1;" language="js" copyText={async () => {}} />
      </>,
    );
    await waitFor(() => expect(container.querySelectorAll('[data-highlighted="true"]')).toHaveLength(1), { timeout: 20_000 });
    const bodies = container.querySelectorAll(".v1-code-body");
    expect(bodies[0]!.getAttribute("data-highlighted")).toBe("false");
    expect(bodies[0]!.textContent).toBe("SELECT 1;");
    expect(bodies[1]!.getAttribute("data-highlighted")).toBe("false");
    expect(bodies[1]!.textContent).toBe(long);
  });

  test("copy reads 'Code copied' for a while; a refused clipboard says how to copy instead", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const copyText = vi.fn(async () => {});
      const { rerender } = render(<CodeBlock code="x" language="" copyText={copyText} />);
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy code" })));
      expect(copyText).toHaveBeenCalledWith("x");
      expect(screen.getByRole("button", { name: "Code copied" })).toBeTruthy();
      await act(async () => vi.advanceTimersByTime(COPIED_MS));
      expect(screen.getByRole("button", { name: "Copy code" })).toBeTruthy();

      rerender(<CodeBlock code="x" language="" copyText={() => Promise.reject(new Error("denied"))} />);
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy code" })));
      expect(screen.getByText(CLIPBOARD_REFUSED)).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });
});
