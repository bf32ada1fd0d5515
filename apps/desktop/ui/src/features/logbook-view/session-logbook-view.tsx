/**
 * The logbook view of one session: announcements, the timeline, what runs
 * now, the inputs that wait, and the composer (or the archived banner) with
 * the status line. The shell makes one per session (keyed by its id).
 */
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useStore } from "zustand";
import { connectionText } from "../../logbook/connection-text";
import type { CachedView, LogbookMessage } from "../../records/logbook-types";
import type { ComposerStore } from "../../stores/composer-store";
import { writeClipboard } from "../../ui/clipboard";
import { AnnouncementTracker } from "./announcements";
import { appendPendingRow, logbookRows, type TimelineRow } from "./logbook-rows";
import { logbookMemory as defaultMemory, type LogbookMemory } from "./logbook-memory";
import { LogbookTimeline } from "./logbook-timeline";
import { SessionStatusLine } from "./session-status-line";
import type { RowServices } from "./timeline-rows";
import "./logbook-view.css";

export interface SessionLogbookViewProps {
  /** The shown session view: the session view with the overview's entry as its session. */
  view: CachedView;
  /** This desktop's id (the overview's `clientId`). */
  clientId: string;
  /** Input is held: the shell is busy or an overview or session error stands. */
  locked: boolean;
  /** The store whose pending input of this session shows as a pending row. */
  composerStore: ComposerStore;
  /**
   * The composer under the timeline, given the connection text and the
   * status line to show behind its bottom. Not called for an archived
   * session, which shows its banner instead.
   */
  renderComposer(connection: string, statusLine: ReactNode): ReactNode;
  /** Opens an http or https address outside the window (through the backend). */
  openExternal(url: string): void;
  /** Clipboard text writing; the web view's clipboard when not given. */
  copyText?(text: string): Promise<void>;
  /** Per-session scroll and disclosure memory; the interface's one memory when not given. */
  memory?: LogbookMemory;
}

const NO_MESSAGES: LogbookMessage[] = [];

function workingText(view: CachedView): string | undefined {
  const state = view.state;
  if (!state?.turn || state.paused || view.session.phase !== "active" || view.session.health !== "healthy") return undefined;
  if (state.inFlight === "model") return "Thinking…";
  if (state.inFlight !== null) return "Running tool…";
  return "Working…";
}

export function SessionLogbookView(props: SessionLogbookViewProps) {
  const { view, clientId, locked, composerStore, renderComposer } = props;
  const memory = props.memory ?? defaultMemory;
  const sessionId = view.session.id;
  const messages = view.state?.messages ?? NO_MESSAGES;

  // Stable for the view's life, so memoised rows never re-render for it.
  const latestProps = useRef(props);
  latestProps.current = props;
  const services = useMemo<RowServices>(
    () => ({
      openExternal: (url) => latestProps.current.openExternal(url),
      copyText: (text) => (latestProps.current.copyText ?? writeClipboard)(text),
      isOpen: (callId) => memory.openCalls(sessionId).has(callId),
      setOpen: (callId, open) => memory.setOpen(sessionId, callId, open),
    }),
    [memory, sessionId],
  );

  const previousRows = useRef<TimelineRow[]>([]);
  const rows = useMemo(() => (previousRows.current = logbookRows(messages, previousRows.current)), [messages]);
  const pending = useStore(composerStore.store, (s) => (Object.hasOwn(s.pending, sessionId) ? s.pending[sessionId] : undefined));
  const shownRows = useMemo(() => appendPendingRow(rows, pending, clientId), [rows, pending, clientId]);

  const tracker = useRef<AnnouncementTracker>(undefined);
  tracker.current ??= new AnnouncementTracker();
  const [announcement, setAnnouncement] = useState("");
  useEffect(() => {
    const text = tracker.current!.next(messages, view.synchronized);
    if (text !== "") setAnnouncement(text);
  }, [messages, view.synchronized]);

  const connection = connectionText(view, clientId, locked);
  const statusLine = <SessionStatusLine session={view.session} connection={connection} synchronized={view.synchronized} />;
  const archived = view.session.phase === "archived";
  const working = workingText(view);
  const steering = view.state?.steering ?? [];
  const followups = view.state?.followups ?? [];

  return (
    <section className="v1-logbook" aria-label={view.session.title}>
      <div className="v1-visually-hidden" aria-live="polite" aria-atomic="true">
        {announcement}
      </div>
      {shownRows.length > 0 ? (
        <LogbookTimeline sessionId={sessionId} rows={shownRows} services={services} memory={memory} />
      ) : (
        <div className="v1-logbook-empty">
          <span className="v1-orbit" aria-hidden="true">
            ◌
          </span>
          {view.session.phase === "starting" ? (
            <>
              <h2>Starting your session…</h2>
              <p>Your moon is starting. You can keep drafting.</p>
            </>
          ) : (
            <>
              <h2>What are we building?</h2>
              <p>Give the harness a task. Its workspace stays inside this moon.</p>
            </>
          )}
        </div>
      )}
      <div className="v1-logbook-foot">
        {working !== undefined && (
          <p className="v1-working">
            <span className="v1-working-dot" aria-hidden="true" />
            {working}
          </p>
        )}
        {(steering.length > 0 || followups.length > 0) && (
          <ul className="v1-accepted-inputs" aria-label="Accepted input">
            {steering.map((input) => (
              <li key={`steer:${input.clientId}:${input.inputId}`}>
                <span className="v1-accepted-kind">Steering accepted</span>
                <span className="v1-accepted-text">{input.text}</span>
              </li>
            ))}
            {followups.map((input) => (
              <li key={`followup:${input.clientId}:${input.inputId}`}>
                <span className="v1-accepted-kind">Queued for next turn</span>
                <span className="v1-accepted-text">{input.text}</span>
              </li>
            ))}
          </ul>
        )}
        {archived ? (
          <div className="v1-composer">
            <div className="v1-archived-banner">
              <p className="v1-archived-title">This session is archived</p>
              <p className="v1-archived-text">Workspace applied. The logbook and review remain available.</p>
            </div>
            {statusLine}
          </div>
        ) : (
          renderComposer(connection, statusLine)
        )}
      </div>
    </section>
  );
}
