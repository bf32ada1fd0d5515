/**
 * Code highlighting for the logbook (and the diff viewer): shiki with the
 * JavaScript regular-expression engine, because the page's policy allows no
 * WebAssembly, and the CSS-variables theme "verdanook", so colours come from
 * the stylesheet. The highlighter is made once; each grammar is loaded on
 * first use and once only.
 *
 * Results are cached first in, first out: a hit does not refresh an entry's
 * age. Sizes count two bytes per character of key and HTML.
 */
import { createHighlighterCore, type HighlighterCore } from "shiki/core";
import { createJavaScriptRegexEngine } from "shiki/engine/javascript";
import { syntaxGrammars, verdanookTheme } from "../../ui/syntax";

export const HIGHLIGHT_MAX_CODE = 20_000;
export const HIGHLIGHT_CACHE_ENTRIES = 64;
export const HIGHLIGHT_CACHE_BYTES = 2 * 1024 * 1024;
// A line whose tokenizing takes longer is shown plain from there on; the
// engine's first use of a grammar compiles its expressions, which on a busy
// machine outlasts shiki's default half second.
const LINE_TIME_LIMIT_MS = 2000;

const GRAMMARS = syntaxGrammars;

const ALIASES: Readonly<Record<string, string>> = {
  ts: "typescript",
  js: "javascript",
  sh: "bash",
  shell: "bash",
  py: "python",
  rs: "rust",
};

/** The grammar name for a fence's language word, or nothing for a language outside the nine. */
export function resolveLanguage(language: string): string | undefined {
  const name = Object.hasOwn(ALIASES, language) ? ALIASES[language]! : language;
  return Object.hasOwn(GRAMMARS, name) ? name : undefined;
}

/** First-in first-out cache of rendered code, bounded by entries and bytes. */
export class HighlightCache {
  private readonly entries = new Map<string, string>();
  private bytes = 0;

  constructor(
    readonly maxEntries = HIGHLIGHT_CACHE_ENTRIES,
    readonly maxBytes = HIGHLIGHT_CACHE_BYTES,
  ) {}

  static sizeOf(key: string, html: string): number {
    return 2 * (key.length + html.length);
  }

  get size(): number {
    return this.entries.size;
  }

  get totalBytes(): number {
    return this.bytes;
  }

  /** The stored result; a hit leaves the entry's age alone. */
  get(key: string): string | undefined {
    return this.entries.get(key);
  }

  /** Stores `html` unless it alone is over the byte limit, dropping the oldest entries to make room. */
  set(key: string, html: string): void {
    const size = HighlightCache.sizeOf(key, html);
    if (size > this.maxBytes) return;
    const old = this.entries.get(key);
    if (old !== undefined) {
      this.entries.delete(key);
      this.bytes -= HighlightCache.sizeOf(key, old);
    }
    while (this.entries.size > 0 && (this.entries.size >= this.maxEntries || this.bytes + size > this.maxBytes)) {
      const [oldestKey, oldest] = this.entries.entries().next().value as [string, string];
      this.entries.delete(oldestKey);
      this.bytes -= HighlightCache.sizeOf(oldestKey, oldest);
    }
    this.entries.set(key, html);
    this.bytes += size;
  }
}


let highlighter: Promise<HighlighterCore> | undefined;
const loading = new Map<string, Promise<void>>();
const cache = new HighlightCache();

function theHighlighter(): Promise<HighlighterCore> {
  highlighter ??= createHighlighterCore({ themes: [verdanookTheme], langs: [], engine: createJavaScriptRegexEngine() });
  return highlighter;
}

function loadGrammar(core: HighlighterCore, name: string): Promise<void> {
  let done = loading.get(name);
  if (!done) {
    done = GRAMMARS[name]!().then((module) => core.loadLanguage(module.default));
    // A failed load may be retried by a later block (a chunk can fail to arrive once).
    done.catch(() => loading.delete(name));
    loading.set(name, done);
  }
  return done;
}

/**
 * The code as highlighted HTML, or nothing when the language is not one of
 * the nine or the code is over 20,000 characters (it is then shown plain).
 * Rejects only when the highlighter or grammar fails to load or render.
 */
export async function highlight(code: string, language: string): Promise<string | undefined> {
  const name = resolveLanguage(language);
  if (name === undefined || code.length > HIGHLIGHT_MAX_CODE) return undefined;
  const key = `${name}\0${code}`;
  const hit = cache.get(key);
  if (hit !== undefined) return hit;
  const core = await theHighlighter();
  await loadGrammar(core, name);
  const html = core.codeToHtml(code, { lang: name, theme: "verdanook", tokenizeTimeLimit: LINE_TIME_LIMIT_MS });
  cache.set(key, html);
  return html;
}
