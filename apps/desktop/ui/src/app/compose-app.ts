/**
 * The composition root: the one place that decides which transport, planet
 * api, controllers and stores the interface runs on. Features never build
 * their own; they receive what they need from here.
 */
import { createStore, type StoreApi } from "zustand/vanilla";
import { createPlanetApi, type PlanetApi } from "../api/planet-api";
import { planetRequestVia, type Invoke } from "../api/planet-request";
import { loadReviewDiff } from "../features/review/review-diff-loader";
import { ProjectsController, type FolderDialogRequest, type ShellPort } from "../features/projects/projects-controller";
import { ShellController } from "../features/shell/shell-controller";
import { ComposerStore, type ComposerStoreOptions, type StorageLike } from "../stores/composer-store";
import { ProjectsStore } from "../stores/projects-store";

/** What the page runs on: the backend call and the local storage. */
export interface Platform {
  invoke: Invoke;
  storage: StorageLike;
  composer?: ComposerStoreOptions;
  /** The native folder-open dialog; null when cancelled. */
  openFolder?(options: FolderDialogRequest): Promise<string | null>;
}

export interface AppParts {
  api: PlanetApi;
  shell: ShellController;
  composer: ComposerStore;
  projectsStore: ProjectsStore;
  projects: ProjectsController;
  /** Whether the command palette is open. */
  palette: StoreApi<{ open: boolean }>;
}

/** The shell as the projects feature sees it. */
export function shellPort(shell: ShellController): ShellPort {
  const { store } = shell;
  return {
    getState: () => store.getState(),
    subscribe: (listener) => store.subscribe(listener),
    setBusy: (busy) => shell.setBusy(busy, "projects"),
    setActionError: (text) => store.setState({ actionError: text }),
    clearPendingReview: () => store.setState({ pendingReview: undefined }),
    selectSession: (id) => shell.selectSession(id),
    selectDraft: (id) => shell.selectDraft(id),
    setProjectScope: (key) => shell.setProjectScope(key),
    publishOverview: (overview) => shell.publishOverview(overview),
  };
}

export function composeApp(platform: Platform): AppParts {
  const request = planetRequestVia(platform.invoke);
  const api = createPlanetApi(request);
  // One projects store and one composer store for the whole interface.
  const projectsStore = new ProjectsStore(platform.storage);
  // A review request starts loading the diff viewer, which is then ready when the change list shows.
  const prepareReview = () => void loadReviewDiff().catch(() => undefined);
  const shellApi: typeof api = {
    ...api,
    review: (...args) => (prepareReview(), api.review(...args)),
    startReview: (...args) => (prepareReview(), api.startReview(...args)),
  };
  const shell = new ShellController({ api: shellApi, post: (path, body) => request("POST", path, body), projects: projectsStore });
  const composer = new ComposerStore(platform.storage, platform.composer);
  const projects = new ProjectsController({
    shell: shellPort(shell),
    composer,
    projects: projectsStore,
    api,
    openFolder: platform.openFolder ?? (async () => null),
  });
  const palette = createStore<{ open: boolean }>()(() => ({ open: false }));
  return { api, shell, composer, projectsStore, projects, palette };
}
