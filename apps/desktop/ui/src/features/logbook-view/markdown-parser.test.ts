import { describe, expect, test } from "vitest";
import { MarkdownParser } from "./markdown-parser";
import { MARKDOWN_LIMITS, markdownTree } from "./markdown-tree";
import type { MarkdownAnswer, MarkdownRequest } from "./markdown-messages";

/** A worker on the page's thread: answers as the real one would, or never. */
class FakeWorker {
  onmessage: ((event: MessageEvent<MarkdownAnswer>) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  terminated = false;
  received: string[] = [];
  constructor(private readonly answers: (text: string) => boolean) {}
  postMessage(request: MarkdownRequest) {
    this.received.push(request.text);
    if (!this.answers(request.text)) return;
    setTimeout(() => {
      if (!this.terminated) this.onmessage?.({ data: { id: request.id, result: markdownTree(request.text) } } as MessageEvent<MarkdownAnswer>);
    }, 0);
  }
  terminate() {
    this.terminated = true;
  }
}

const long = (word: string) => `**${word}** ${"x".repeat(MARKDOWN_LIMITS.pageChars)}`;

describe("MarkdownParser", () => {
  test("short texts are parsed at once on the page, longer ones in the worker and kept", async () => {
    const workers: FakeWorker[] = [];
    const parser = new MarkdownParser({ makeWorker: () => (workers.push(new FakeWorker(() => true)), workers.at(-1) as unknown as Worker) });
    expect(parser.get("**short**")?.tree).toBeDefined();
    expect(workers).toHaveLength(0);

    const text = long("long");
    expect(parser.get(text)).toBeUndefined();
    const [a, b] = await Promise.all([parser.parse(text), parser.parse(text)]);
    expect(a).toBe(b);
    expect(a.restStart).toBe(text.length);
    expect(workers[0]!.received).toEqual([text]); // one request for both
    expect(parser.get(text)).toBe(a);
  });

  test("a text that takes too long is plain, and the next text gets a fresh worker", async () => {
    const workers: FakeWorker[] = [];
    const parser = new MarkdownParser({
      workerMs: 50,
      makeWorker: () => (workers.push(new FakeWorker((t) => !t.includes("slow"))), workers.at(-1) as unknown as Worker),
    });
    const slow = parser.parse(long("slow"));
    const next = parser.parse(long("next"));
    await expect(slow).resolves.toEqual({ restStart: 0 });
    expect(workers[0]!.terminated).toBe(true);
    expect((await next).tree).toBeDefined();
    expect(workers).toHaveLength(2);
    expect(workers[1]!.received).toEqual([long("next")]);
    expect(parser.get(long("slow"))).toEqual({ restStart: 0 }); // not tried again
  });

  test("a worker that breaks costs its text alone", async () => {
    let worker: FakeWorker | undefined;
    const parser = new MarkdownParser({
      makeWorker: () => {
        worker = new FakeWorker(() => false);
        return worker as unknown as Worker;
      },
    });
    const broken = parser.parse(long("broken"));
    worker!.onerror?.({ preventDefault() {} } as ErrorEvent);
    await expect(broken).resolves.toEqual({ restStart: 0 });
  });

  test("without workers every text is parsed on the page", async () => {
    const parser = new MarkdownParser({ makeWorker: () => undefined });
    const result = await parser.parse(long("here"));
    expect(result.tree).toBeDefined();
  });
});
