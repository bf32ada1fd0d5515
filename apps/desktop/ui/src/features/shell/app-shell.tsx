import { useCallback, useEffect, useMemo, useState, type CSSProperties, type PointerEvent, type ReactNode } from "react";
import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import { PanelLeft } from "lucide-react";
import type { CachedView } from "../../records/logbook-types";
import type { OverviewSession, PlanetOverview, ReviewPlan } from "../../records/planet-records";
import * as select from "../../selectors/session-selectors";
import { Button, IconButton, TooltipProvider } from "../../ui/button";
import { ViewBoundary } from "../../ui/error-boundary";
import { DeckHeader } from "./deck-header";
import type { SessionMenuItemId } from "./session-list";
import { projectName } from "./session-list";
import type { ShellController } from "./shell-controller";
import * as shellState from "./shell-state";
import type { ShellMode, ShellState } from "./shell-state";
import { Sidebar, type SidebarProps } from "./sidebar";
import { SidebarResizer, useSidebarWidth } from "./sidebar-resizer";
import "./shell.css";

/** What the deck hands to the view of the shown session (the logbook and its composer). */
export interface SessionPanelContext {
  view: CachedView;
  clientId: string;
  /** Which providers the planet holds a credential for. */
  credentials: Record<string, boolean>;
  /** Held while an action runs or an overview or session error stands. */
  locked: boolean;
  connection: string;
  /** Asks for a queued overview refresh and an immediate state poll. */
  onChange(): void;
}

/** What the deck hands to the view of the selected new-session draft. */
export interface DraftPanelContext {
  draftId: string;
  overview: PlanetOverview;
  /** The shell's busy flag, held while the draft creates its session. */
  setBusy(busy: boolean): void;
}

/** What the deck hands to the review view of the open review. */
export interface ReviewPanelContext {
  sessionId: string;
  /** The plan the review opened with; a new plan id makes a new view. */
  plan: ReviewPlan;
  /** Held while a shell action (such as the cancel) runs. */
  busy: boolean;
  /** Cancels the review at the planet and closes it; `applied` closes it even when the planet refuses. */
  onClose(applied: boolean): void;
  /** The review was applied: the overview is refreshed, the view stays open. */
  onApplied(): void;
}

/** What the deck hands to the constellation view of the selected planet. */
export interface ConstellationContext {
  overview?: PlanetOverview;
  /** The planet shown: the selected one when listed, else this planet. */
  planetId?: string;
  overviewError?: string;
  runtimeNotice?: string;
  selectSession(id: string): void;
  /** A fresh overview request (the "Reconnect" button). */
  refresh(): void;
}

/** The window service the drag regions ask. */
export interface WindowControls {
  startDragging(): void;
}

export interface AppShellProps {
  controller: ShellController;
  renderSession?: (context: SessionPanelContext) => ReactNode;
  /** The selected new-session draft's view. */
  renderDraft?: (context: DraftPanelContext) => ReactNode;
  /** The selected draft's folder, which names the breadcrumb's project. */
  draftOrigin?: string;
  /** Dialogs the composition root keeps open over the shell. */
  dialogs?: ReactNode;
  renderReview?: (context: ReviewPanelContext) => ReactNode;
  renderConstellation?: (context: ConstellationContext) => ReactNode;
  windowControls?: WindowControls;
  /** Session menu items that open views of their own (new session, project settings, discard). */
  onSessionMenu?(item: SessionMenuItemId, session: OverviewSession): void;
  onNewSession?(skipChooser: boolean): void;
  onCommands?(): void;
  onEnroll?(): void;
  /** The sidebar's project filter, given whether the sidebar is locked. */
  projectFilter?(locked: boolean): ReactNode;
}

// A press on one of these is the control's, never a window drag.
const INTERACTIVE = "button, input, textarea, select, a, [role='separator'], [role='menu'], [role='menuitem']";

/**
 * The root view: the sidebar, and the deck for the selection (or the
 * constellation). Each part subscribes to the part of the shell's state it
 * shows, so a change that it does not show does not render it again.
 */
export function AppShell({ controller: shell, renderSession, renderDraft, renderReview, renderConstellation, dialogs, windowControls, projectFilter, ...handlers }: AppShellProps) {
  useEffect(() => {
    shell.start();
    return () => shell.stop();
  }, [shell]);
  const onChange = useCallback(() => {
    void shell.refresher.refresh(true);
    shell.pollStateNow();
  }, [shell]);
  const onDragRegion = useCallback(
    (event: PointerEvent<HTMLElement>) => {
      if (event.button !== 0 || !event.isPrimary) return;
      if (event.target instanceof Element && event.target.closest(INTERACTIVE)) return;
      windowControls?.startDragging();
    },
    [windowControls],
  );
  const { onSessionMenu } = handlers;
  const onMenuItem = useCallback(
    (item: SessionMenuItemId, session: OverviewSession) => {
      if (item === "return-review") shell.returnAndReview(session.id);
      else onSessionMenu?.(item, session);
    },
    [shell, onSessionMenu],
  );
  const onSelectSession = useCallback((id: string) => shell.selectSession(id), [shell]);
  const onSelectPlanet = useCallback((id: string) => shell.selectPlanet(id), [shell]);
  const onMode = useCallback((mode: ShellMode) => shell.switchMode(mode), [shell]);
  const sidebarWidth = useSidebarWidth();
  const { mode, sidebarOpen } = useStore(shell.store, useShallow((s) => ({ mode: s.mode, sidebarOpen: s.sidebarOpen })));
  const style = useMemo(() => ({ "--sidebar-width": `${sidebarWidth.width}px` }) as CSSProperties, [sidebarWidth.width]);

  return (
    <TooltipProvider>
      <main className="v1-shell app-shell" data-sidebar-open={sidebarOpen ? "true" : "false"} style={style}>
        <IconButton
          className="v1-sidebar-toggle"
          label={sidebarOpen ? "Hide sidebar" : "Show sidebar"}
          icon={<PanelLeft size={16} aria-hidden />}
          aria-controls="v1-sidebar"
          aria-expanded={sidebarOpen}
          tooltipSide="bottom"
          onClick={() => shell.setSidebarOpen(!sidebarOpen)}
        />
        {sidebarOpen && (
          <aside id="v1-sidebar" className="v1-sidebar" aria-label="Sidebar">
            <ShellSidebar
              shell={shell}
              projectFilter={projectFilter}
              onSelectSession={onSelectSession}
              onSelectPlanet={onSelectPlanet}
              onMode={onMode}
              onSessionMenu={onMenuItem}
              onNewSession={handlers.onNewSession}
              onCommands={handlers.onCommands}
              onEnroll={handlers.onEnroll}
              onDragRegion={onDragRegion}
            />
            <SidebarResizer width={sidebarWidth.width} set={sidebarWidth.set} />
          </aside>
        )}
        {mode === "constellation" ? (
          <section className="v1-deck" aria-label="Constellation">
            <ConstellationDeck shell={shell} renderConstellation={renderConstellation} onSelectSession={onSelectSession} />
          </section>
        ) : (
          <section className="v1-deck">
            <ShellDeckHeader shell={shell} draftOrigin={handlers.draftOrigin} onDragRegion={onDragRegion} />
            <Notices shell={shell} />
            <div className="v1-deck-main">
              <DeckContent
                shell={shell}
                renderSession={renderSession}
                renderDraft={renderDraft}
                renderReview={renderReview}
                onChange={onChange}
                onNewSession={handlers.onNewSession}
              />
            </div>
          </section>
        )}
        {dialogs}
      </main>
    </TooltipProvider>
  );
}

type SidebarHandlers = Pick<
  SidebarProps,
  "onSelectSession" | "onSelectPlanet" | "onMode" | "onSessionMenu" | "onNewSession" | "onCommands" | "onEnroll" | "onDragRegion"
>;

/** The sidebar over what it lists and whether it is locked. */
function ShellSidebar({ shell, projectFilter, ...handlers }: SidebarHandlers & { shell: ShellController; projectFilter: AppShellProps["projectFilter"] }) {
  const shown = useStore(
    shell.store,
    useShallow((s) => ({
      overview: s.overview,
      mode: s.mode,
      selectedSessionId: s.selectedSessionId,
      selectedPlanetId: s.selectedPlanetId,
      draftShown: s.selectedDraftId !== undefined,
      locked: select.sidebarLocked(s),
      projectScope: s.projectScope,
    })),
  );
  return <Sidebar {...shown} {...handlers} projectFilter={projectFilter?.(shown.locked)} />;
}

/** The header over the shown session (or draft): its breadcrumb and its actions. */
function ShellDeckHeader({ shell, draftOrigin, onDragRegion }: { shell: ShellController; draftOrigin?: string; onDragRegion(event: PointerEvent<HTMLElement>): void }) {
  const header = useStore(
    shell.store,
    useShallow((s) => {
      const shown = select.shownSession(s);
      // The breadcrumb names the shown draft's project, else the shown session's.
      const drafting = s.selectedDraftId !== undefined;
      const origin = drafting ? draftOrigin || undefined : shown?.origin;
      const name = drafting
        ? draftOrigin
          ? projectName({ originPlanetId: s.overview?.self.id ?? "", origin: draftOrigin }, s.overview?.projects)
          : undefined
        : shown && projectName(shown, s.overview?.projects);
      return {
        overview: s.overview,
        session: shown,
        projectName: name,
        origin,
        canAct: select.canAct(s),
        turnRunning: select.turnRunning(s),
        canReview: select.canReview(s),
        reviewLabel: shellState.reviewLabel(s),
        pollRun: s.pollRun,
        jumpMenuRequest: s.jumpMenuRequest,
      };
    }),
  );
  return (
    <DeckHeader
      {...header}
      onWaypoint={() => void shell.waypoint()}
      onReview={() => void shell.startReview()}
      onJump={(destination) => void shell.jumpSession(destination)}
      onDragRegion={onDragRegion}
    />
  );
}

function Notices({ shell }: { shell: ShellController }) {
  const { runtime, actionError, failure, sessionFailure } = useStore(
    shell.store,
    useShallow((s) => ({
      runtime: shellState.runtimeNotice(s),
      actionError: s.actionError,
      failure: s.overviewError ?? (s.selectedDraftId === undefined ? s.sessionError : undefined),
      sessionFailure: select.shownView(s)?.session.error,
    })),
  );
  const jump = useStore(shell.store, useShallow(shellState.jumpBox));
  return (
    <div className="v1-notices">
      {runtime && (
        <div className="v1-notice" role="status">
          <span className="v1-notice-text">{runtime}</span>
        </div>
      )}
      {actionError !== undefined && (
        <div className="v1-notice" data-kind="error" role="alert">
          <span className="v1-notice-text">{actionError}</span>
          <Button onClick={() => shell.dismissActionError()}>Dismiss</Button>
        </div>
      )}
      {failure !== undefined && (
        <div className="v1-notice" data-kind="error" role="alert">
          <span className="v1-notice-text">{failure}</span>
          <Button onClick={() => void shell.reconnect()}>Reconnect</Button>
        </div>
      )}
      {sessionFailure !== undefined && (
        <div className="v1-notice" data-kind="error" role="alert">
          <span className="v1-notice-text">{sessionFailure}</span>
        </div>
      )}
      {jump && (
        <div className="v1-jump-box" role="status" data-stage={jump.stage} data-settled={jump.settled ? "true" : "false"}>
          <p className="v1-jump-title">{jump.title}</p>
          <p className="v1-jump-text">{jump.text}</p>
        </div>
      )}
    </div>
  );
}

interface DeckContentProps {
  shell: ShellController;
  renderSession?: AppShellProps["renderSession"];
  renderDraft?: AppShellProps["renderDraft"];
  renderReview?: AppShellProps["renderReview"];
  onChange(): void;
  onNewSession?(skipChooser: boolean): void;
}

function DeckContent({ shell, renderSession, renderDraft, renderReview, onChange, onNewSession }: DeckContentProps) {
  const state = useStore(
    shell.store,
    useShallow((s) => ({
      review: s.review,
      busy: s.busy,
      draftId: s.selectedDraftId,
      overview: s.overview,
      overviewFailed: s.overviewError !== undefined,
      selected: s.selectedSessionId !== undefined,
      locked: select.locked(s),
      connection: select.connection(s),
    })),
  );
  // One shown view per change of the view or its overview entry: the views
  // under the deck see the same object across the polls that change neither.
  const [shownView] = useState(select.rememberingShownView);
  const view = useStore(shell.store, shownView);
  const { overview, review, busy, draftId } = state;
  if (review && renderReview) {
    const { plan, sessionId } = review;
    return (
      <ViewBoundary name="review" resetKey={plan.id}>
        {renderReview({
          sessionId,
          plan,
          busy,
          onClose: (applied) => void shell.closeReview(applied),
          onApplied: () => void shell.refresher.refresh(true),
        })}
      </ViewBoundary>
    );
  }
  if (review) {
    const { plan } = review;
    return (
      <ViewBoundary name="review" resetKey={plan.id}>
        <section className="v1-review-summary" key={plan.id} aria-label="Review">
          <h1>Review of {plan.origin}</h1>
          <p>
            {plan.changes.length} {plan.changes.length === 1 ? "change" : "changes"}
          </p>
          <Button disabled={busy} onClick={() => void shell.closeReview()}>
            Close review
          </Button>
        </section>
      </ViewBoundary>
    );
  }
  if (draftId !== undefined && overview && renderDraft) {
    return (
      <ViewBoundary name="new session draft" resetKey={draftId}>
        {renderDraft({ draftId, overview, setBusy: (holds) => shell.setBusy(holds) })}
      </ViewBoundary>
    );
  }
  if (view && overview) {
    const context: SessionPanelContext = {
      view,
      clientId: overview.clientId,
      credentials: overview.credentials,
      locked: state.locked,
      connection: state.connection,
      onChange,
    };
    return (
      <ViewBoundary name="session logbook" resetKey={view.session.id}>
        {renderSession ? (
          renderSession(context)
        ) : (
          <p
            className="v1-connection"
            data-synchronized={view.synchronized ? "true" : "false"}
            data-connected={context.connection === "Connected" ? "true" : "false"}
          >
            {context.connection}
          </p>
        )}
      </ViewBoundary>
    );
  }
  const ready = overview?.runtime.ready === true;
  // While the overview's failure is shown above, the welcome does not also
  // say it is connecting.
  const text = state.selected
    ? "Rebuilding the logbook from its current owner."
    : ready
      ? "Start from a project directory. Your session gets its own moon and private workspace."
      : overview?.runtime.detail || (state.overviewFailed ? undefined : "Connecting to this planet…");
  return (
    <div className="v1-welcome">
      {text !== undefined && (
        <span className="v1-orbit" aria-hidden="true">
          ◌
        </span>
      )}
      <h1>{state.selected ? "Connecting to the session…" : "Your next session starts here."}</h1>
      {text !== undefined && <p>{text}</p>}
      {!state.selected && ready && (
        <Button
          variant="primary"
          disabled={!Array.isArray(overview?.projects)}
          onClick={(event) => onNewSession?.(event.shiftKey)}
        >
          New session
        </Button>
      )}
    </div>
  );
}

/** The selected planet when the overview lists it, else this planet. */
function shownPlanetId(state: ShellState): string | undefined {
  const planets = state.overview?.planets ?? [];
  return planets.find((p) => p.id === state.selectedPlanetId)?.id ?? state.overview?.self.id;
}

interface ConstellationDeckProps {
  shell: ShellController;
  renderConstellation?: AppShellProps["renderConstellation"];
  onSelectSession(id: string): void;
}

function ConstellationDeck({ shell, renderConstellation, onSelectSession }: ConstellationDeckProps) {
  const { overview, planetId, selectedPlanetId, overviewError, runtimeNotice } = useStore(
    shell.store,
    useShallow((s) => ({
      overview: s.overview,
      planetId: shownPlanetId(s),
      selectedPlanetId: s.selectedPlanetId,
      overviewError: s.overviewError,
      runtimeNotice: shellState.runtimeNotice(s),
    })),
  );
  return (
    <ViewBoundary name="constellation" resetKey={selectedPlanetId}>
      {renderConstellation ? (
        renderConstellation({
          overview,
          planetId,
          overviewError,
          runtimeNotice,
          selectSession: onSelectSession,
          refresh: () => void shell.reconnect(),
        })
      ) : (
        <ConstellationPanel overview={overview} planetId={planetId} />
      )}
    </ViewBoundary>
  );
}

function ConstellationPanel({ overview, planetId }: { overview?: PlanetOverview; planetId?: string }) {
  const planet = overview?.planets.find((p) => p.id === planetId);
  if (!planet) {
    return (
      <div className="v1-welcome">
        <span className="v1-orbit" aria-hidden="true">
          ◌
        </span>
        <h1>Connecting to this planet…</h1>
      </div>
    );
  }
  return (
    <div className="v1-constellation-placeholder">
      <p className="eyebrow">{planet.local ? "This planet" : "Paired planet"}</p>
      <h1>{planet.name}</h1>
      <p>
        <span className="v1-health-dot" data-health={planet.online ? "healthy" : undefined} aria-hidden />{" "}
        {planet.online ? "Online" : "Unknown health"} · {planet.compatible ? "Compatible runtime" : "Runtime unavailable"}
      </p>
    </div>
  );
}
