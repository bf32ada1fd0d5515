/**
 * The shell's state and the timers behind it: the overview refresh and its
 * 2000 ms poll, the action runner and the 500 ms state poll of the selected
 * session. Framework-free; the views read the store.
 */
import { createStore, type StoreApi } from "zustand/vanilla";
import { errorText } from "../../api/error-text";
import { sessionActions, type PlanetApi, type SessionAction } from "../../api/planet-api";
import type { OverviewSession, PlanetOverview, Project } from "../../records/planet-records";
import { projectKey } from "../../records/project-key";
import { SessionViewCache } from "../../logbook/session-view-cache";
import { canSendInput } from "../../logbook/predicates";
import * as select from "../../selectors/session-selectors";
import type { ShellMode, ShellState } from "./shell-state";
import { OverviewRefresher } from "./overview-refresh";
import { SessionActionRunner } from "./session-action-runner";
import { chooseSelection } from "./session-selection";
import { startStatePoll, type StatePollRun } from "./session-state-poll";

export type { ShellMode, ShellState } from "./shell-state";

/** What the shell needs of the projects store (remembered sessions, saved projects). */
export interface ProjectMemory {
  syncProjects(planetId: string, projects: Project[]): void;
  rememberSession(session: OverviewSession): void;
  rememberedSession(): string | undefined;
}

const noProjects: ProjectMemory = { syncProjects() {}, rememberSession() {}, rememberedSession: () => undefined };

/** What the composition root hands the shell. */
export interface ShellDeps {
  api: Pick<PlanetApi, "overview" | "sessionState"> & Partial<Pick<PlanetApi, "review" | "startReview">>;
  /** Posts a session action to the planet. */
  post(path: string, body?: unknown): Promise<unknown>;
  projects?: ProjectMemory;
  /** Makes operation ids (a jump's idempotency key). */
  uuid?: () => string;
}

/**
 * Who holds the busy flag: a session action, a review being opened, a
 * draft creating its session, a draft moving to another project. The flag
 * stays up while any of them holds it, so one finishing cannot clear it
 * under another (the review button would then look enabled while its click
 * is refused).
 */
export type BusyHolder = "action" | "review" | "draft" | "projects";

/** A jump's key: the session, its epoch and the destination. */
export function jumpKey(sessionId: string, epoch: number, destination: string): string {
  return `${sessionId}:${epoch}:${destination}`;
}

export class ShellController {
  readonly store: StoreApi<ShellState>;
  readonly cache = new SessionViewCache();
  readonly refresher: OverviewRefresher;
  private readonly runner: SessionActionRunner;
  private readonly api: ShellDeps["api"];
  private readonly projects: ProjectMemory;
  private readonly uuid: () => string;
  /** Operation ids by jump key: the same jump asked again reuses its id. */
  private readonly jumpOperationIds = new Map<string, string>();
  private readonly busyHolders = new Set<BusyHolder>();
  private poll: StatePollRun | undefined;
  private pollKey: string | undefined;
  private started = false;

  constructor(deps: ShellDeps) {
    this.api = deps.api;
    this.projects = deps.projects ?? noProjects;
    this.uuid = deps.uuid ?? (() => crypto.randomUUID());
    this.store = createStore<ShellState>()(() => ({ mode: "sessions", busy: false, sidebarOpen: true, pollRun: 0 }));
    // The flows that continue on their own (a return before a review, a
    // pending review) look at every change, and act only when it allows.
    this.store.subscribe(() => this.continueFlows());
    this.refresher = new OverviewRefresher({
      fetchOverview: () => this.api.overview(),
      apply: (overview) => this.applyOverview(overview),
      setError: (text) => this.store.setState({ overviewError: text }),
    });
    this.runner = new SessionActionRunner({
      post: (path, body) => deps.post(path, body),
      refresh: (queued) => this.refresher.refresh(queued),
      setBusy: (busy) => this.setBusy(busy, "action"),
      setActionError: (text) => this.store.setState({ actionError: text }),
    });
  }

  private applyOverview(overview: PlanetOverview): void {
    if (overview.projects) this.projects.syncProjects(overview.self.id, overview.projects);
    this.cache.retain(overview.sessions.map((s) => s.id));
    const selectedSessionId = chooseSelection(
      overview.sessions,
      this.store.getState().selectedSessionId,
      this.projects.rememberedSession(),
    );
    this.store.setState({ overview, selectedSessionId });
    this.restartPoll();
  }

  /**
   * Publishes an overview changed here (a project saved locally): an
   * overview answer already on its way is dropped, so it cannot undo it.
   */
  publishOverview(overview: PlanetOverview): void {
    this.refresher.advanceGeneration();
    if (overview.projects) this.projects.syncProjects(overview.self.id, overview.projects);
    this.store.setState({ overview });
  }

  /** (Re)starts the state poll when the selection, the draft or the mode changed. */
  private restartPoll(): void {
    if (!this.started) return;
    const { mode, selectedSessionId, selectedDraftId } = this.store.getState();
    const polled = mode === "sessions" && selectedDraftId === undefined ? selectedSessionId : undefined;
    const key = `${mode}:${polled ?? ""}`;
    if (key === this.pollKey) return;
    this.pollKey = key;
    this.poll?.stop();
    this.poll = startStatePoll(
      {
        fetchState: (id, cursor) => this.api.sessionState(id, cursor),
        latestOverview: () => this.store.getState().overview,
        cache: this.cache,
        publish: (view) => this.store.setState({ sessionView: view }),
        setSessionError: (text) => this.store.setState({ sessionError: text }),
        onRunStart: () => this.store.setState((s) => ({ pollRun: s.pollRun + 1 })),
      },
      polled,
    );
  }

  start(): void {
    if (this.started) return;
    this.started = true;
    this.refresher.startPolling();
    this.restartPoll();
  }

  stop(): void {
    this.started = false;
    this.refresher.dispose();
    this.poll?.stop();
    this.poll = undefined;
    this.pollKey = undefined;
  }

  selectSession(id: string): void {
    const state = this.store.getState();
    this.store.setState({ pendingReview: undefined });
    if (state.selectedSessionId === id && state.mode === "sessions" && state.selectedDraftId === undefined) return;
    this.switchMode("sessions");
    const listed = state.overview?.sessions.find((s) => s.id === id);
    // A scope that would hide the session is dropped.
    const scope =
      state.projectScope !== undefined && (!listed || projectKey(listed.originPlanetId, listed.origin) !== state.projectScope)
        ? undefined
        : state.projectScope;
    if (listed) this.projects.rememberSession(listed);
    // The cached view shows at once, marked not synchronized, until the poll answers.
    const cached = this.cache.get(id);
    this.store.setState({
      selectedSessionId: id,
      selectedDraftId: undefined,
      projectScope: scope,
      sessionView: cached && { ...cached, synchronized: false },
    });
    this.restartPoll();
  }

  /** Shows a new-session draft in place of the session (no state poll meanwhile). */
  selectDraft(id: string | undefined): void {
    if (id !== undefined) this.switchMode("sessions");
    this.store.setState({ selectedDraftId: id, pendingReview: undefined });
    this.restartPoll();
  }

  clearDraftSelection(): void {
    if (this.store.getState().selectedDraftId === undefined) return;
    this.store.setState({ selectedDraftId: undefined });
    this.restartPoll();
  }

  /** Takes or releases one holder's share of the busy flag (by default a draft's creation). */
  setBusy(busy: boolean, holder: BusyHolder = "draft"): void {
    if (busy) this.busyHolders.add(holder);
    else this.busyHolders.delete(holder);
    this.store.setState({ busy: this.busyHolders.size > 0 });
  }

  /**
   * A session was created from the shown draft: once the overview lists it,
   * the draft gives way to the session.
   */
  async sessionCreated(sessionId: string, removeDraft: () => void): Promise<void> {
    await this.refresher.refresh(true);
    const entry = this.store.getState().overview?.sessions.find((s) => s.id === sessionId);
    if (entry) this.projects.rememberSession(entry);
    removeDraft();
    this.store.setState({ selectedDraftId: undefined });
    this.selectSession(sessionId);
    this.restartPoll();
  }

  /** Opens the shown session's jump menu (when jumping is allowed). */
  openJumpMenu(): void {
    this.store.setState((s) => ({ jumpMenuRequest: (s.jumpMenuRequest ?? 0) + 1 }));
  }

  /** Narrows the sidebar to one project's sessions, or lists all with none. */
  setProjectScope(key: string | undefined): void {
    this.store.setState({ projectScope: key });
  }

  switchMode(mode: ShellMode): void {
    const state = this.store.getState();
    if (state.mode === mode) return;
    this.store.setState({
      mode,
      sessionView: state.sessionView && { ...state.sessionView, synchronized: false },
    });
    this.restartPoll();
  }

  selectPlanet(id: string): void {
    this.store.setState({ selectedPlanetId: id });
  }

  setSidebarOpen(open: boolean): void {
    this.store.setState({ sidebarOpen: open });
  }

  /** Runs the waypoint action of the shown session. */
  waypoint(): Promise<boolean> {
    const id = this.store.getState().selectedSessionId;
    if (id === undefined) return Promise.resolve(false);
    return this.runAction(sessionActions.waypoint(id));
  }

  /**
   * The operation id for a jump of the shown session: reused for the same
   * key (an answer lost on the way still names the same jump), fresh after
   * a failed jump.
   */
  private jumpOperationId(destination: string): string | undefined {
    const state = this.store.getState();
    const shown = select.shownView(state);
    if (!shown) return undefined;
    const key = jumpKey(shown.session.id, shown.session.epoch, destination);
    const known = this.jumpOperationIds.get(key);
    const id = shown.jump?.stage === "failed" || known === undefined ? this.uuid() : known;
    this.jumpOperationIds.set(key, id);
    return id;
  }

  /** Jumps the shown session to another planet; only while actions are allowed. */
  jumpSession(destination: string): Promise<boolean> {
    const state = this.store.getState();
    if (!select.canAct(state)) return Promise.resolve(false);
    const operationId = this.jumpOperationId(destination);
    const id = state.selectedSessionId;
    if (operationId === undefined || id === undefined) return Promise.resolve(false);
    return this.runAction(sessionActions.jump(id, destination, operationId));
  }

  /** Opens the selected session's review, returning the session to its origin first when it is away. */
  async startReview(): Promise<void> {
    const state = this.store.getState();
    const id = state.selectedSessionId;
    // The same refusals as the review button's `canReview`: a click the
    // button lets through is never dropped here.
    if (id === undefined || state.busy) return;
    const entry = state.overview?.sessions.find((s) => s.id === id);
    if (!entry || !state.overview || entry.originPlanetId !== state.overview.self.id) return;
    if (entry.ownerId !== entry.originPlanetId) {
      const operationId = this.jumpOperationId(entry.originPlanetId) ?? this.uuid();
      this.store.setState({ pendingReturn: { sessionId: id, operationId } });
      const started = await this.runAction(sessionActions.jump(id, entry.originPlanetId, operationId));
      if (!started) this.store.setState({ pendingReturn: undefined });
      return;
    }
    const { review, startReview } = this.api;
    if (!review || !startReview) return;
    this.setBusy(true, "review");
    this.store.setState({ actionError: undefined });
    try {
      const plan = entry.reviewId !== undefined ? await review(id, entry.reviewId) : await startReview(id);
      this.store.setState({ review: { sessionId: id, plan } });
    } catch (failure) {
      this.store.setState({ actionError: errorText(failure) });
    } finally {
      this.setBusy(false, "review");
    }
  }

  /**
   * Asks the planet to cancel the open review; the review closes only when it
   * did. An applied review (`applied`, or a plan with a receipt) closes even
   * when the planet refuses: it may refuse to cancel what it already applied,
   * and the open review would otherwise hold the whole shell until a reload.
   */
  async closeReview(applied = false): Promise<void> {
    const review = this.store.getState().review;
    if (!review) return;
    const done = applied || review.plan.receipt !== undefined;
    const cancelled = await this.runAction(sessionActions.cancelReview(review.sessionId));
    if (cancelled || done) this.store.setState({ review: undefined });
    if (!cancelled && done) this.store.setState({ actionError: undefined });
  }

  /** Selects the session and opens its review once that is allowed. */
  returnAndReview(id: string): void {
    this.selectSession(id);
    this.store.setState({ pendingReview: id });
  }

  private continuing = false;

  private continueFlows(): void {
    if (this.continuing) return;
    this.continuing = true;
    try {
      const state = this.store.getState();
      if (select.sidebarLocked(state) || state.mode !== "sessions") return;
      const pending = state.pendingReturn;
      const view = select.shownView(state);
      if (pending && pending.sessionId === state.selectedSessionId && view && state.overview) {
        if (view.jump?.stage === "failed" && view.jump.operationId === pending.operationId) {
          this.store.setState({ pendingReturn: undefined });
        } else if (
          view.session.ownerId === view.session.originPlanetId &&
          canSendInput(view, state.overview.clientId) &&
          !view.state?.turn
        ) {
          this.store.setState({ pendingReturn: undefined });
          void this.startReview();
          return;
        }
      }
      if (state.pendingReview !== undefined && state.pendingReview === state.selectedSessionId && select.canReview(state)) {
        this.store.setState({ pendingReview: undefined });
        void this.startReview();
      }
    } finally {
      this.continuing = false;
    }
  }

  reconnect(): Promise<void> {
    return this.refresher.refresh();
  }

  dismissActionError(): void {
    this.store.setState({ actionError: undefined });
  }

  runAction(action: SessionAction | (() => SessionAction)): Promise<boolean> {
    return this.runner.run(action);
  }

  /** An immediate state poll (after an input was sent or the model changed). */
  pollStateNow(): void {
    this.poll?.pollNow();
  }
}
