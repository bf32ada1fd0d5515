/**
 * The shell's state and the timers behind it: the overview refresh and its
 * 2000 ms poll, the action runner and the 500 ms state poll of the selected
 * session. Framework-free; the views read the store.
 */
import { createStore, type StoreApi } from "zustand/vanilla";
import type { PlanetApi, SessionAction } from "../../api/planet-api";
import type { PlanetOverview, Project } from "../../records/planet-records";
import { SessionViewCache } from "../../logbook/session-view-cache";
import type { SessionDeckState } from "../../selectors/session-selectors";
import { OverviewRefresher } from "./overview-refresh";
import { SessionActionRunner } from "./session-action-runner";
import { chooseSelection } from "./session-selection";
import { startStatePoll, type StatePollRun } from "./session-state-poll";

export type ShellMode = "sessions" | "constellation";

export interface ShellState extends SessionDeckState {
  actionError?: string;
  mode: ShellMode;
}

/** What the shell needs of the projects store (remembered sessions, saved projects). */
export interface ProjectMemory {
  syncProjects(planetId: string, projects: Project[]): void;
  rememberedSession(): string | undefined;
}

const noProjects: ProjectMemory = { syncProjects() {}, rememberedSession: () => undefined };

/** What the composition root hands the shell. */
export interface ShellDeps {
  api: Pick<PlanetApi, "overview" | "sessionState">;
  /** Posts a session action to the planet. */
  post(path: string, body?: unknown): Promise<unknown>;
  projects?: ProjectMemory;
}

export class ShellController {
  readonly store: StoreApi<ShellState>;
  readonly cache = new SessionViewCache();
  readonly refresher: OverviewRefresher;
  private readonly runner: SessionActionRunner;
  private readonly api: ShellDeps["api"];
  private readonly projects: ProjectMemory;
  private poll: StatePollRun | undefined;
  private pollKey: string | undefined;
  private started = false;

  constructor(deps: ShellDeps) {
    this.api = deps.api;
    this.projects = deps.projects ?? noProjects;
    this.store = createStore<ShellState>()(() => ({ mode: "sessions", busy: false }));
    this.refresher = new OverviewRefresher({
      fetchOverview: () => this.api.overview(),
      apply: (overview) => this.applyOverview(overview),
      setError: (text) => this.store.setState({ overviewError: text }),
    });
    this.runner = new SessionActionRunner({
      post: (path, body) => deps.post(path, body),
      refresh: (queued) => this.refresher.refresh(queued),
      setBusy: (busy) => this.store.setState({ busy }),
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

  /** (Re)starts the state poll when the selection or the mode changed. */
  private restartPoll(): void {
    if (!this.started) return;
    const { mode, selectedSessionId } = this.store.getState();
    const key = `${mode}:${selectedSessionId ?? ""}`;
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
      },
      mode === "sessions" ? selectedSessionId : undefined,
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
    if (state.selectedSessionId === id && state.mode === "sessions") return;
    this.store.setState({ selectedSessionId: id, mode: "sessions" });
    this.restartPoll();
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
