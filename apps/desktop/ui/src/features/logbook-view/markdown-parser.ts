/**
 * The page's side of Markdown parsing: short texts are parsed at once on
 * the page, longer ones in one background worker, one at a time, each
 * within `MARKDOWN_LIMITS.workerMs`: a text that takes longer ends the
 * worker (the next text gets a fresh one) and is shown as plain text, as is
 * one whose parse fails. Results are kept by text, so a row that the
 * virtualised list mounts again shows its Markdown at once.
 */
import { MARKDOWN_LIMITS, markdownTree, type MarkdownTree } from "./markdown-tree";
import type { MarkdownAnswer, MarkdownRequest } from "./markdown-messages";
import MarkdownWorker from "./markdown-worker?worker";

/** Results kept: entries, and characters of their texts. */
export const MARKDOWN_CACHE = { entries: 256, chars: 16 * 1024 * 1024 } as const;

const PLAIN: MarkdownTree = { restStart: 0 };

interface Job {
  id: number;
  text: string;
  resolve(result: MarkdownTree): void;
}

export interface MarkdownParserOptions {
  /** Makes the worker; none where workers are missing, and then every text is parsed on the page. */
  makeWorker?(): Worker | undefined;
  workerMs?: number;
}

export class MarkdownParser {
  private readonly cache = new Map<string, MarkdownTree>();
  private cachedChars = 0;
  private readonly queue: Job[] = [];
  private readonly waiting = new Map<string, Promise<MarkdownTree>>();
  private worker: Worker | undefined;
  private running: { job: Job; timer: ReturnType<typeof setTimeout> } | undefined;
  private next = 0;
  private readonly makeWorker: () => Worker | undefined;
  private readonly workerMs: number;

  constructor(options: MarkdownParserOptions = {}) {
    this.makeWorker = options.makeWorker ?? (() => (typeof Worker === "undefined" ? undefined : new MarkdownWorker()));
    this.workerMs = options.workerMs ?? MARKDOWN_LIMITS.workerMs;
  }

  /** The result for `text` when it is known or the text is short enough to parse now. */
  get(text: string): MarkdownTree | undefined {
    const known = this.cache.get(text);
    if (known !== undefined) return known;
    if (text.length > MARKDOWN_LIMITS.pageChars) return undefined;
    return this.keep(text, parseHere(text));
  }

  /** The result for `text`, from the cache, the page or the worker. Never rejects. */
  parse(text: string): Promise<MarkdownTree> {
    const known = this.get(text);
    if (known !== undefined) return Promise.resolve(known);
    const pending = this.waiting.get(text);
    if (pending) return pending;
    const promise = new Promise<MarkdownTree>((resolve) => {
      this.queue.push({ id: ++this.next, text, resolve });
    });
    this.waiting.set(text, promise);
    this.startNext();
    return promise;
  }

  private keep(text: string, result: MarkdownTree): MarkdownTree {
    this.cache.set(text, result);
    this.cachedChars += text.length;
    // Oldest first; the newest stays even when it alone passes the bound.
    for (const [old] of this.cache) {
      if (this.cache.size <= MARKDOWN_CACHE.entries && this.cachedChars <= MARKDOWN_CACHE.chars) break;
      if (old === text) break;
      this.cache.delete(old);
      this.cachedChars -= old.length;
    }
    return result;
  }

  private finish(job: Job, result: MarkdownTree): void {
    this.waiting.delete(job.text);
    job.resolve(this.keep(job.text, result));
  }

  private startNext(): void {
    if (this.running) return;
    const job = this.queue.shift();
    if (!job) return;
    this.worker ??= this.startWorker();
    if (!this.worker) {
      // No workers here: parse on the page, after the current task.
      setTimeout(() => {
        this.finish(job, parseHere(job.text));
        this.startNext();
      }, 0);
      return;
    }
    const timer = setTimeout(() => this.abandon(), this.workerMs);
    this.running = { job, timer };
    const request: MarkdownRequest = { id: job.id, text: job.text };
    this.worker.postMessage(request);
  }

  private startWorker(): Worker | undefined {
    let worker: Worker | undefined;
    try {
      worker = this.makeWorker();
    } catch {
      return undefined;
    }
    if (!worker) return undefined;
    worker.onmessage = (event: MessageEvent<MarkdownAnswer>) => {
      const running = this.running;
      if (!running || event.data.id !== running.job.id) return;
      clearTimeout(running.timer);
      this.running = undefined;
      this.finish(running.job, "result" in event.data ? event.data.result : PLAIN);
      this.startNext();
    };
    worker.onerror = (event) => {
      event.preventDefault();
      this.abandon();
    };
    return worker;
  }

  /** The running text took too long or broke the worker: it shows plain, and a fresh worker takes the next. */
  private abandon(): void {
    this.worker?.terminate();
    this.worker = undefined;
    const running = this.running;
    this.running = undefined;
    if (running) {
      clearTimeout(running.timer);
      this.finish(running.job, PLAIN);
    }
    this.startNext();
  }
}

function parseHere(text: string): MarkdownTree {
  try {
    return markdownTree(text);
  } catch {
    return PLAIN;
  }
}

/** The interface's one parser. */
export const markdownParser = new MarkdownParser();
