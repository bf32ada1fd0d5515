/**
 * The diff viewer of the review (loaded on first use): one file's origin text
 * against its proposed result, unified or split. `@pierre/diffs` renders it
 * in a shadow root and highlights in a pool of 2 background workers (same-
 * origin module files, as the page's policy requires) with a cache of 32
 * parsed files; lines over 1000 characters are not tokenised; only the rows
 * in view are drawn. The line diff of long texts is worked out in a worker of
 * its own, which cuts it into pieces of whole hunks; the pieces join the view
 * one a frame, each with a viewer of its own, so a file of many thousand
 * lines never holds the page. Only the nine grammars the page ships are used;
 * any other file shows as plain text.
 */
import { useEffect, useMemo, useState } from "react";
import { getFiletypeFromFileName, registerCustomTheme, type FileDiffMetadata, type SupportedLanguages } from "@pierre/diffs";
import { FileDiff, Virtualizer, WorkerPoolContextProvider } from "@pierre/diffs/react";
import { getOrCreateWorkerPoolSingleton } from "@pierre/diffs/worker";
import DiffWorker from "@pierre/diffs/worker/worker.js?worker";
import { Toggle } from "radix-ui";
import { syntaxGrammars, verdanookTheme } from "../../ui/syntax";
import { CONFLICT_MARKER_CSS, hasConflictMarkers, markConflictMarkerRows } from "./conflict-markers";
import { parseDiffInBackground } from "./diff-parse";
import { fileDiff } from "./file-diff";
import { PlainText } from "./plain-text";

registerCustomTheme("verdanook", () => Promise.resolve(verdanookTheme));

export const DIFF_WORKERS = 2;
export const DIFF_CACHE_FILES = 32;
export const DIFF_TOKENIZE_MAX_LINE = 1000;
// Texts up to this many characters (both sides together) are diffed at once
// on the page, quicker than a round trip to the worker; longer ones in it.
export const DIFF_INLINE_MAX_CHARACTERS = 64 * 1024;

// A worker that starts late on a loaded machine is waited for, not given up
// on after the library's 5 s; one that still fails is reported as handled
// (the library then highlights on the page).
const WORKER_START_LIMIT_MS = 120_000;

/**
 * Reports the error answers of a highlighting worker with their text: a
 * request that throws inside the worker is answered {type: "error", error},
 * which the pool takes as a failed highlight and no error event shows.
 */
export function watchWorkerAnswers(worker: Worker, report: (text: string) => void): Worker {
  worker.addEventListener("message", (event: MessageEvent<unknown>) => {
    const answer = event.data;
    if (typeof answer !== "object" || answer === null || !("type" in answer) || answer.type !== "error") return;
    report("error" in answer ? String(answer.error) : "no reason given");
  });
  return worker;
}

const poolOptions = {
  poolSize: DIFF_WORKERS,
  totalASTLRUCacheSize: DIFF_CACHE_FILES,
  workerInitializationTimeout: WORKER_START_LIMIT_MS,
  workerFactory: () => watchWorkerAnswers(new DiffWorker(), (text) => console.warn(`a diff highlighting worker refused a request: ${text}`)),
  onWorkerError: (event: ErrorEvent | Event) => {
    event.preventDefault();
    console.warn("a diff highlighting worker failed; highlighting on the page", event);
  },
};
const highlighterOptions = { theme: "verdanook", tokenizeMaxLineLength: DIFF_TOKENIZE_MAX_LINE };

/**
 * Starts the highlighting workers before the first diff asks for them (the
 * pool is the one the viewer's provider then takes up), so they have loaded
 * their code by the time the first diff's rows are drawn.
 */
export function prepareDiffWorkers(): void {
  getOrCreateWorkerPoolSingleton({ poolOptions, highlighterOptions }).initializeIfNeeded();
}

/** The grammar for a path, or plain text outside the shipped nine. */
export function diffLanguage(path: string): SupportedLanguages {
  const inferred = getFiletypeFromFileName(path);
  return Object.hasOwn(syntaxGrammars, inferred) ? inferred : "text";
}

/**
 * How many of `items` to show: the first at once, then one more each frame,
 * so that each piece of a long diff is laid out in a step of its own.
 */
function useOneMorePerFrame(items: readonly unknown[] | undefined): number {
  const [state, setState] = useState<{ items?: readonly unknown[]; count: number }>({ count: 0 });
  const count = state.items === items ? state.count : 1;
  useEffect(() => {
    if (items === undefined || count >= items.length) return undefined;
    const frame = requestAnimationFrame(() => setState({ items, count: count + 1 }));
    return () => cancelAnimationFrame(frame);
  }, [items, count]);
  return count;
}

export interface ReviewDiffProps {
  path: string;
  before: string;
  after: string;
}

type Layout = "unified" | "split";

export default function ReviewDiff({ path, before, after }: ReviewDiffProps) {
  const [layout, setLayout] = useState<Layout>("unified");
  const lang = diffLanguage(path);
  const inline = before.length + after.length <= DIFF_INLINE_MAX_CHARACTERS;
  const small = useMemo(
    () => (inline ? [fileDiff(path, before, after, lang)] : undefined),
    [inline, path, before, after, lang],
  );
  // The latest diff the worker worked out; an older one stays shown while the texts change.
  const [background, setBackground] = useState<FileDiffMetadata[]>();
  const [failure, setFailure] = useState<Error>();
  useEffect(() => {
    if (inline) return undefined;
    let live = true;
    parseDiffInBackground(path, before, after, lang).then(
      (pieces) => live && setBackground(pieces),
      (error: Error) => live && setFailure(error),
    );
    return () => {
      live = false;
    };
  }, [inline, path, before, after, lang]);
  // A conflict's merged text: its marker lines are drawn as markers, not as added lines.
  const markers = useMemo(() => hasConflictMarkers(after), [after]);
  const options = useMemo(
    () =>
      ({
        diffStyle: layout,
        disableFileHeader: true,
        themeType: "dark",
        theme: "verdanook",
        tokenizeMaxLineLength: DIFF_TOKENIZE_MAX_LINE,
        ...(markers ? { unsafeCSS: CONFLICT_MARKER_CSS, onPostRender: markConflictMarkerRows } : {}),
      }) as const,
    [layout, markers],
  );
  const parsed = small ?? background;
  const shown = useOneMorePerFrame(parsed);
  // The view's boundary shows it in the diff's place.
  if (failure) throw failure;
  return (
    <section className="v1-review-diff" aria-label="Current origin compared with proposed result">
      <div className="v1-review-diff-toolbar">
        <span>Current origin → Proposed result</span>
        <div role="group" aria-label="Diff layout" className="v1-review-diff-layout">
          {(["unified", "split"] as const).map((choice) => (
            <Toggle.Root
              key={choice}
              className="v1-review-diff-toggle"
              pressed={layout === choice}
              onPressedChange={(pressed) => pressed && setLayout(choice)}
            >
              {choice === "unified" ? "Unified" : "Split"}
            </Toggle.Root>
          ))}
        </div>
      </div>
      <WorkerPoolContextProvider poolOptions={poolOptions} highlighterOptions={highlighterOptions}>
        {/* Only the rows in view are drawn: a file of many thousand lines must not hold the page. */}
        {parsed === undefined ? (
          <PlainText text={after} />
        ) : (
          <Virtualizer className="v1-review-diff-file">
            {/* A long diff comes in pieces, each laid out only when it nears the view. */}
            {parsed.slice(0, shown).map((piece, i) => (
              <FileDiff key={i} fileDiff={piece} options={options} />
            ))}
          </Virtualizer>
        )}
      </WorkerPoolContextProvider>
    </section>
  );
}
