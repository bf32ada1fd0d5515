import { useCallback, useEffect, type ReactNode } from "react";
import { useStore } from "zustand";
import type { CachedView } from "../../records/logbook-types";
import * as select from "../../selectors/session-selectors";
import type { ShellController } from "./shell-controller";

/** What the deck hands to the view of the shown session (the composer, for one). */
export interface SessionPanelContext {
  view: CachedView;
  clientId: string;
  locked: boolean;
  connection: string;
  /** Asks for a queued overview refresh and an immediate state poll. */
  onChange(): void;
}

export interface AppShellProps {
  controller: ShellController;
  renderSession?: (context: SessionPanelContext) => ReactNode;
}

/** The root view: the session list, and the deck for the selected session. */
export function AppShell({ controller: shell, renderSession }: AppShellProps) {
  useEffect(() => {
    shell.start();
    return () => shell.stop();
  }, [shell]);
  const onChange = useCallback(() => {
    void shell.refresher.refresh(true);
    shell.pollStateNow();
  }, [shell]);

  const state = useStore(shell.store);
  const { overview, overviewError, sessionError, actionError, busy } = state;
  const selectedId = state.selectedSessionId;
  const shown = select.shownSession(state);
  const shownView = select.shownView(state);
  const locked = select.locked(state);
  const connection = select.connection(state);

  return (
    <main className="v1-shell app-shell" data-sidebar-open="true">
      <aside className="v1-sidebar" aria-label="Sessions">
        <div className="v1-brand">Verdanook</div>
        <ul className="v1-session-list">
          {overview?.sessions.map((s) => (
            <li key={s.id}>
              <button
                type="button"
                className="v1-session-row"
                aria-current={s.id === selectedId ? "true" : undefined}
                disabled={busy}
                onClick={() => shell.selectSession(s.id)}
              >
                <span className="v1-session-title">{s.title}</span>
                <span className="v1-session-detail">{s.ownerName}</span>
              </button>
            </li>
          ))}
        </ul>
        <div className="v1-runtime-line">
          {overview ? (overview.runtime.ready ? "Zuzi runtime ready" : "Zuzi runtime unavailable") : null}
        </div>
      </aside>
      <section className="v1-deck">
        <header className="v1-deck-header">
          <span className="v1-breadcrumb">{shown?.title ?? "Verdanook"}</span>
        </header>
        <div className="v1-notices">
          {actionError !== undefined && (
            <div className="v1-notice" role="alert">
              {actionError}{" "}
              <button type="button" className="v1-button" onClick={() => shell.dismissActionError()}>
                Dismiss
              </button>
            </div>
          )}
          {(overviewError ?? sessionError) !== undefined && (
            <div className="v1-notice" role="alert">
              {overviewError ?? sessionError}{" "}
              <button type="button" className="v1-button" onClick={() => void shell.reconnect()}>
                Reconnect
              </button>
            </div>
          )}
          {shownView?.session.error !== undefined && (
            <div className="v1-notice" role="alert">
              {shownView.session.error}
            </div>
          )}
        </div>
        {shownView ? (
          <div className="v1-session-panel">
            <p className="v1-message-count">{shownView.state?.messages.length ?? 0} logbook messages</p>
            {renderSession && overview ? (
              renderSession({ view: shownView, clientId: overview.clientId, locked, connection, onChange })
            ) : (
              <p
                className="v1-connection"
                data-synchronized={shownView.synchronized ? "true" : "false"}
                data-connected={connection === "Connected" ? "true" : "false"}
              >
                {connection}
              </p>
            )}
          </div>
        ) : (
          <div className="v1-welcome">
            <span className="v1-orbit" aria-hidden="true">
              ◌
            </span>
            <h1>{selectedId ? "Connecting to the session…" : "Your next session starts here."}</h1>
            <p>
              {selectedId
                ? "Rebuilding the logbook from its current owner."
                : overview?.runtime.ready
                  ? "Start from a project directory. Your session gets its own moon and private workspace."
                  : overview?.runtime.detail || "Connecting to this planet…"}
            </p>
          </div>
        )}
      </section>
    </main>
  );
}
