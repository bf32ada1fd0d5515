/**
 * The review of a session's work before it reaches the project folder: the
 * changed paths, each as a diff of the current origin against the proposed
 * result, the choices that settle conflicts, and apply, after which only the
 * retained backup's path shows. One request at a time; every failure shows
 * its text in the error line and keeps the plan and the edits.
 */
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { errorText } from "../../api/error-text";
import type { ReviewChange, ReviewPlan } from "../../records/planet-records";
import { Button } from "../../ui/button";
import { ViewBoundary } from "../../ui/error-boundary";
import { loadedReviewDiff, loadReviewDiff } from "./review-diff-loader";
import { ChangeList } from "./change-list";
import { PlainText } from "./plain-text";
import type { ReviewDiffProps } from "./review-diff";
import {
  applyLabel,
  diffTexts,
  editorText,
  hasUnsavedEdits,
  indexPlan,
  nextConflictPath,
  plainText,
  resolveText,
  type ResolveChoice,
} from "./review-logic";
import "./review-view.css";

// The diff viewer and its highlighter are large: fetched when a review is
// asked for (or on first use), never with the app.
const LazyReviewDiff = lazy(loadReviewDiff);

/** The diff viewer: drawn at once when its module is already here, else once it arrives. */
function ReviewDiff(props: ReviewDiffProps) {
  // Chosen once per viewer, so it is not remounted (losing its layout) when the module arrives.
  const [ready] = useState(loadedReviewDiff);
  if (ready) return <ready.default {...props} />;
  return <LazyReviewDiff {...props} />;
}

/** The planet requests the view makes. */
export interface ReviewRequests {
  resolveChange(id: string, reviewId: string, path: string, choice: ResolveChoice, text?: string): Promise<ReviewPlan>;
  applyReview(id: string, reviewId: string): Promise<{ backup: string }>;
}

export interface ReviewViewProps {
  sessionId: string;
  /** The plan the view opens with. */
  plan: ReviewPlan;
  requests: ReviewRequests;
  /** Held while the shell runs an action of its own (the cancel). */
  busy?: boolean;
  /** Asks the shell to cancel and close; `applied` once the workspace was applied. */
  onClose(applied: boolean): void;
  onApplied(): void;
}

export function ReviewView({ sessionId, plan: opened, requests, busy = false, onClose, onApplied }: ReviewViewProps) {
  // A review opened some other way than through a request still starts the viewer's load at once.
  useEffect(() => void loadReviewDiff().catch(() => undefined), []);
  const [plan, setPlan] = useState(opened);
  const [selectedPath, setSelectedPath] = useState(opened.changes[0]?.path ?? "");
  const [edits, setEdits] = useState<ReadonlyMap<string, string>>(() => new Map());
  const [error, setError] = useState<string>();
  const [working, setWorking] = useState(false);
  const [backup, setBackup] = useState(opened.receipt?.backup);
  // Set and cleared synchronously, so a second press before the re-render sends nothing.
  const inFlight = useRef(false);

  const index = useMemo(() => indexPlan(plan), [plan]);
  const selected = index.byPath.get(selectedPath);
  const unsaved = useMemo(() => hasUnsavedEdits(index, edits), [index, edits]);

  const resolve = useCallback(
    async (change: ReviewChange, choice: ResolveChoice) => {
      if (inFlight.current) return;
      inFlight.current = true;
      setWorking(true);
      setError(undefined);
      try {
        const next = await requests.resolveChange(sessionId, plan.id, change.path, choice, resolveText(change, choice, edits.get(change.path)));
        setPlan(next);
        setEdits((current) => {
          const rest = new Map(current);
          rest.delete(change.path);
          return rest;
        });
      } catch (failure) {
        setError(errorText(failure));
      } finally {
        inFlight.current = false;
        setWorking(false);
      }
    },
    [requests, sessionId, plan.id, edits],
  );

  const apply = useCallback(async () => {
    if (inFlight.current || !plan.ready || hasUnsavedEdits(index, edits)) return;
    inFlight.current = true;
    setWorking(true);
    setError(undefined);
    try {
      const receipt = await requests.applyReview(sessionId, plan.id);
      setBackup(receipt.backup);
      onApplied();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      inFlight.current = false;
      setWorking(false);
    }
  }, [requests, sessionId, plan, index, edits, onApplied]);

  const edit = useCallback((path: string, text: string) => {
    setEdits((current) => new Map(current).set(path, text));
  }, []);

  return (
    <section className="v1-review" aria-label="Review workspace changes">
      <header className="v1-review-header">
        <div className="v1-review-title">
          <p className="v1-review-eyebrow">Return only workspace files</p>
          <h1>Review changes</h1>
          <p className="v1-review-origin">{plan.origin}</p>
        </div>
        <Button variant="quiet" disabled={working || busy} onClick={() => onClose(backup !== undefined)}>
          Close review
        </Button>
      </header>
      {backup !== undefined ? (
        <div className="v1-review-applied" role="status">
          <p className="v1-review-applied-title">Workspace applied.</p>
          <p>The previous directory is retained at:</p>
          <code className="v1-review-backup">{backup}</code>
        </div>
      ) : (
        <>
          <div className="v1-review-body">
            <ChangeList changes={plan.changes} selectedPath={selectedPath} selectedRow={index.rowOf.get(selectedPath)} onSelect={setSelectedPath} />
            <FilePanel
              openConflicts={index.open.length}
              change={selected}
              edit={selected ? edits.get(selected.path) : undefined}
              working={working}
              onNext={() => {
                const next = nextConflictPath(index, selectedPath);
                if (next !== undefined) setSelectedPath(next);
              }}
              onEdit={edit}
              onResolve={(change, choice) => void resolve(change, choice)}
            />
          </div>
          <footer className="v1-review-footer">
            <p>Choices bind the exact trees you reviewed. The previous origin is retained as a backup.</p>
            <Button variant="primary" disabled={working || !plan.ready || unsaved} onClick={() => void apply()}>
              {applyLabel(working, unsaved)}
            </Button>
          </footer>
        </>
      )}
      {error !== undefined && (
        <p className="v1-review-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}

interface FilePanelProps {
  openConflicts: number;
  change: ReviewChange | undefined;
  edit: string | undefined;
  working: boolean;
  onNext(): void;
  onEdit(path: string, text: string): void;
  onResolve(change: ReviewChange, choice: ResolveChoice): void;
}

function FilePanel({ openConflicts: open, change, edit, working, onNext, onEdit, onResolve }: FilePanelProps) {
  if (!change) {
    return (
      <div className="v1-review-file-panel">
        <p className="v1-review-empty">No workspace changes.</p>
      </div>
    );
  }
  const conflict = change.kind === "conflict";
  const texts = diffTexts(change, edit);
  return (
    <div className="v1-review-file-panel">
      <div className="v1-review-file-heading">
        <h2>{change.path}</h2>
        {open > 0 && <Button onClick={onNext}>{`Next conflict · ${open}`}</Button>}
      </div>
      {conflict && <p className="v1-review-conflict-note">Origin and session changed this path differently.</p>}
      {texts !== undefined && (
        <ViewBoundary name="diff" resetKey={change.path}>
          <Suspense fallback={<PlainText text={texts.after} />}>
            <ReviewDiff key={change.path} path={change.path} before={texts.before} after={texts.after} />
          </Suspense>
        </ViewBoundary>
      )}
      {conflict && change.conflictKind === "text" ? (
        <div className="v1-review-merge">
          <div className="v1-review-columns">
            <div className="v1-review-column">
              <h3>Current origin</h3>
              <PlainText text={change.originText ?? ""} />
            </div>
            <div className="v1-review-column">
              <h3>Session workspace</h3>
              <PlainText text={change.sessionText ?? ""} />
            </div>
          </div>
          <label className="v1-review-merged">
            <span>Merged result</span>
            <textarea
              value={editorText(change, edit)}
              disabled={working}
              spellCheck={false}
              onChange={(event) => onEdit(change.path, event.target.value)}
            />
          </label>
          <Button variant="primary" disabled={working} onClick={() => onResolve(change, "merged")}>
            Use edited result
          </Button>
        </div>
      ) : (
        texts === undefined && <PlainText text={plainText(change)} />
      )}
      {conflict && (
        <div className="v1-review-choices">
          <Button disabled={working} onClick={() => onResolve(change, "origin")}>
            Keep origin
          </Button>
          <Button disabled={working} onClick={() => onResolve(change, "session")}>
            Use session
          </Button>
        </div>
      )}
    </div>
  );
}
