/**
 * Projects: registering a folder as a project, saving it locally, opening
 * or moving new-session drafts, the project scope, starting a new session,
 * and the open state of the project chooser, the folder picker and the
 * project settings dialog. Framework-free; the views read `store`.
 *
 * The shell is reached through a small port (this feature never imports
 * another one); the composition root adapts the shell controller to it.
 */
import { createStore, type StoreApi } from "zustand/vanilla";
import { errorText } from "../../api/error-text";
import type { PlanetApi } from "../../api/planet-api";
import type { CachedView } from "../../records/logbook-types";
import type { DirectoryListing, ModelProfile, PlanetOverview, Project } from "../../records/planet-records";
import { projectKey } from "../../records/project-key";
import { ownProjectEntries, projectEntries, type ProjectEntry } from "../../selectors/project-entries";
import { shownSession, sidebarLocked } from "../../selectors/session-selectors";
import type { ComposerStore } from "../../stores/composer-store";
import { hasOwn } from "../../stores/plain-map";
import type { ProjectsStore } from "../../stores/projects-store";
import { FOCUS_COMPOSER_EVENT } from "../../ui/composer-input";

export const RUNTIME_TEXT = "Update the planet runtime to enable saved projects.";

/** What this feature reads of the shell's state. */
export interface ShellView {
  overview?: PlanetOverview;
  busy: boolean;
  review?: unknown;
  mode: string;
  selectedSessionId?: string;
  selectedDraftId?: string;
  sessionView?: CachedView;
  projectScope?: string;
}

/** What this feature asks of the shell. */
export interface ShellPort {
  getState(): ShellView;
  subscribe(listener: () => void): () => void;
  setBusy(busy: boolean): void;
  setActionError(text: string | undefined): void;
  clearPendingReview(): void;
  selectSession(id: string): void;
  /** Switches to sessions mode and shows the draft (none clears the draft selection). */
  selectDraft(id: string | undefined): void;
  setProjectScope(key: string | undefined): void;
  /** Publishes an overview changed here; drops an overview answer in flight. */
  publishOverview(overview: PlanetOverview): void;
  closeJumpMenu?(): void;
}

export type ChooserMode = "switch" | "new-session" | "draft";

export interface FolderPickerState {
  initialPath: string;
  /** The draft the picked folder moves into; none opens a new draft. */
  draftId?: string;
}

export interface ProjectsViewState {
  chooser?: { mode: ChooserMode; error?: string };
  folderPicker?: FolderPickerState;
  /** The project whose settings are open. */
  settings?: Project;
}

export interface FolderDialogRequest {
  title: string;
  directory: true;
  multiple: false;
  defaultPath?: string;
}

export interface ProjectsDeps {
  shell: ShellPort;
  composer: ComposerStore;
  projects: ProjectsStore;
  api: Pick<PlanetApi, "registerProject" | "updateProject" | "directories">;
  /** The native folder-open dialog; null when cancelled. */
  openFolder(options: FolderDialogRequest): Promise<string | null>;
  /** Runs on the next animation frame. */
  nextFrame?(run: () => void): void;
  /** Dispatches a window event by name. */
  dispatch?(name: string): void;
}

const projectsSupported = (overview: PlanetOverview | undefined): boolean => Array.isArray(overview?.projects);

export class ProjectsController {
  readonly store: StoreApi<ProjectsViewState> = createStore<ProjectsViewState>()(() => ({}));
  private readonly shell: ShellPort;
  private readonly nextFrame: (run: () => void) => void;
  private readonly dispatch: (name: string) => void;
  private movingDraft = false;

  constructor(private readonly deps: ProjectsDeps) {
    this.shell = deps.shell;
    this.nextFrame = deps.nextFrame ?? ((run) => requestAnimationFrame(() => run()));
    this.dispatch = deps.dispatch ?? ((name) => window.dispatchEvent(new Event(name)));
  }

  private get overview(): PlanetOverview | undefined {
    return this.shell.getState().overview;
  }

  /** The project list from the overview, the stored projects, remembered folders and draft origins. */
  entries(): ProjectEntry[] {
    const composer = this.deps.composer.getState();
    return projectEntries(
      this.overview,
      this.deps.projects.getState().projects,
      composer.folders,
      Object.values(composer.newSessions).map((d) => d.origin),
    );
  }

  /** The entries on this planet. */
  ownEntries(): ProjectEntry[] {
    return ownProjectEntries(this.entries(), this.overview?.self.id);
  }

  /** The saved project for a folder, asking the planet to save one when it has none. */
  async registerProject(originPath: string): Promise<Project> {
    const overview = this.overview;
    if (!overview || !Array.isArray(overview.projects)) throw new Error(RUNTIME_TEXT);
    const known = overview.projects.find((p) => p.originPath === originPath);
    if (known) return known;
    const project = await this.deps.api.registerProject(originPath);
    this.saveProjectLocally(project);
    return project;
  }

  /** Puts the project into the shown overview at once (replacing the one of its id). */
  saveProjectLocally(project: Project): void {
    const overview = this.overview;
    if (!overview || !Array.isArray(overview.projects)) return;
    const listed = overview.projects.some((p) => p.id === project.id);
    const projects = listed
      ? overview.projects.map((p) => (p.id === project.id ? project : p))
      : [...overview.projects, project];
    this.shell.publishOverview({ ...overview, projects });
  }

  /** Keeps the scope only when it is this key. */
  private keepScopeOf(key: string): void {
    if (this.shell.getState().projectScope !== key) this.shell.setProjectScope(undefined);
  }

  /** Opens (or creates) the project's new-session draft and focuses its composer. */
  openDraftForProject(project: Project): void {
    const composer = this.deps.composer;
    const profile = project.defaultModel ? { provider: project.defaultModel.provider, model: project.defaultModel.model } : undefined;
    let draft = composer.openNewSession(project.originPath, profile, project.id);
    if (draft.projectId === undefined) {
      draft = { ...draft, projectId: project.id };
      composer.updateNewSession(draft);
    }
    this.keepScopeOf(projectKey(project.originPlanetId, project.originPath));
    this.shell.selectDraft(draft.id);
    this.store.setState({ chooser: undefined });
    this.shell.closeJumpMenu?.();
    this.dispatch(FOCUS_COMPOSER_EVENT);
  }

  /** A new draft in the folder; an empty path opens the folder picker. */
  async newSessionInFolder(originPath: string): Promise<void> {
    this.shell.clearPendingReview();
    if (originPath === "") {
      this.openFolderPicker();
      return;
    }
    try {
      this.openDraftForProject(await this.registerProject(originPath));
    } catch (failure) {
      this.shell.setActionError(errorText(failure));
    }
  }

  /** Moves a draft into the project's folder; the project's default model replaces one of another project. */
  moveDraftToProject(project: Project, draftId: string): void {
    const drafts = this.deps.composer.getState().newSessions;
    if (!hasOwn(drafts, draftId)) return;
    const draft = drafts[draftId]!;
    const fromAnother = draft.projectId !== project.id;
    const profile: ModelProfile | undefined =
      fromAnother && project.defaultModel
        ? { provider: project.defaultModel.provider, model: project.defaultModel.model }
        : draft.profile;
    const moved = { ...draft, origin: project.originPath, projectId: project.id };
    if (profile) moved.profile = profile;
    this.deps.composer.updateNewSession(moved);
    this.keepScopeOf(projectKey(project.originPlanetId, project.originPath));
  }

  /** The sidebar not locked, and the folder picker closed. */
  private free(): boolean {
    return !sidebarLocked(this.shell.getState()) && this.store.getState().folderPicker === undefined;
  }

  /** Narrows the sidebar to a project (none lists all) and shows one of its sessions. */
  chooseProjectScope(key: string | undefined): void {
    if (!this.free()) return;
    this.shell.setProjectScope(key);
    if (key === undefined) return;
    const entry = this.entries().find((e) => e.key === key);
    const sessions = (this.overview?.sessions ?? []).filter((s) => projectKey(s.originPlanetId, s.origin) === key);
    const remembered = this.deps.projects.rememberedSession(key);
    const chosen =
      sessions.find((s) => s.id === remembered) ??
      sessions.filter((s) => s.phase !== "archived").pop() ??
      sessions[sessions.length - 1];
    if (chosen) {
      this.shell.selectSession(chosen.id);
      this.shell.setProjectScope(key);
      return;
    }
    if (entry && entry.originPlanetId === this.overview?.self.id) void this.newSessionInFolder(entry.origin);
  }

  /** The selected draft's origin, when a draft is selected. */
  private selectedDraftOrigin(): string | undefined {
    const id = this.shell.getState().selectedDraftId;
    const drafts = this.deps.composer.getState().newSessions;
    return id !== undefined && hasOwn(drafts, id) ? drafts[id]!.origin : undefined;
  }

  /** The shown session's origin, when it lies on this planet. */
  private shownLocalOrigin(): string | undefined {
    const state = this.shell.getState();
    const session = shownSession(state);
    return session && session.originPlanetId === state.overview?.self.id ? session.origin : undefined;
  }

  /** The scoped project's entry, when it lies on this planet. */
  private scopedOwnEntry(): ProjectEntry | undefined {
    const scope = this.shell.getState().projectScope;
    return scope === undefined ? undefined : this.ownEntries().find((e) => e.key === scope);
  }

  /** "New session": the scoped project, else the chooser, else the folder at hand. */
  startNewSession(skipChooser: boolean): void {
    if (!projectsSupported(this.overview) || !this.free()) return;
    const scoped = this.scopedOwnEntry();
    if (scoped) {
      void this.newSessionInFolder(scoped.origin);
      return;
    }
    const own = this.ownEntries();
    if (own.length > 1 && !skipChooser) {
      this.openChooser("new-session");
      return;
    }
    void this.newSessionInFolder(this.selectedDraftOrigin() ?? this.shownLocalOrigin() ?? own[0]?.origin ?? "");
  }

  openChooser(mode: ChooserMode): void {
    this.store.setState({ chooser: { mode } });
  }

  closeChooser(): void {
    this.store.setState({ chooser: undefined });
  }

  /** Moves the selected draft into the chosen project (the chooser in "draft" mode). */
  async chooseDraftProject(entry: ProjectEntry, draftId: string): Promise<void> {
    if (this.movingDraft) return;
    this.movingDraft = true;
    this.shell.setBusy(true);
    this.store.setState((s) => ({ chooser: s.chooser && { mode: s.chooser.mode } }));
    try {
      const project = await this.registerProject(entry.origin);
      this.moveDraftToProject(project, draftId);
      this.closeChooser();
      this.nextFrame(() => this.dispatch(FOCUS_COMPOSER_EVENT));
    } catch (failure) {
      this.store.setState((s) => ({ chooser: s.chooser && { mode: s.chooser.mode, error: errorText(failure) } }));
    } finally {
      this.shell.setBusy(false);
      this.movingDraft = false;
    }
  }

  /** The folder the picker starts in. */
  folderPickerStart(): string {
    const draftOrigin = this.selectedDraftOrigin();
    if (draftOrigin) return draftOrigin;
    const scoped = this.scopedOwnEntry();
    if (scoped?.origin) return scoped.origin;
    return this.shownLocalOrigin() || "~";
  }

  /** Opens the folder picker, for the selected draft or for a new one. */
  openFolderPicker(forSelectedDraft = false): void {
    const s = this.shell.getState();
    if (!projectsSupported(s.overview) || sidebarLocked(s)) return;
    const picker: FolderPickerState = { initialPath: this.folderPickerStart() };
    if (forSelectedDraft && s.selectedDraftId !== undefined) picker.draftId = s.selectedDraftId;
    this.store.setState({ folderPicker: picker, chooser: undefined });
  }

  closeFolderPicker(): void {
    this.store.setState({ folderPicker: undefined });
  }

  /** A folder picked in the picker: registered, then moved into its draft or opened as a new one. */
  async pickFolder(path: string): Promise<void> {
    const draftId = this.store.getState().folderPicker?.draftId;
    const project = await this.registerProject(path);
    if (draftId !== undefined) this.moveDraftToProject(project, draftId);
    else this.openDraftForProject(project);
  }

  /** One listing of the planet's folders. */
  listFolder(folder: string): Promise<DirectoryListing> {
    return this.deps.api.directories(folder);
  }

  /** The native folder-open dialog. */
  openFolder(options: FolderDialogRequest): Promise<string | null> {
    return this.deps.openFolder(options);
  }

  /** Opens the settings of a project of this planet, registering its folder first. */
  async openProjectSettings(origin: string): Promise<void> {
    try {
      const project = await this.registerProject(origin);
      this.store.setState({ settings: project });
    } catch (failure) {
      this.shell.setActionError(errorText(failure));
    }
  }

  closeProjectSettings(): void {
    this.store.setState({ settings: undefined });
  }

  /** Saves the settings on the planet and in the shown overview; rejects with the failure. */
  async saveProjectSettings(projectId: string, name: string, defaultModel: ModelProfile | null): Promise<void> {
    const project = await this.deps.api.updateProject(projectId, name, defaultModel);
    this.saveProjectLocally(project);
    this.closeProjectSettings();
  }
}
