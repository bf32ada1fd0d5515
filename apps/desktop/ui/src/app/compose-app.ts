/**
 * The composition root: the one place that decides which transport, planet
 * api, controllers and stores the interface runs on. Features never build
 * their own; they receive what they need from here.
 */
import { createPlanetApi, type PlanetApi } from "../api/planet-api";
import { planetRequestVia, type Invoke } from "../api/planet-request";
import { ShellController } from "../features/shell/shell-controller";
import { ComposerStore, type ComposerStoreOptions, type StorageLike } from "../stores/composer-store";

/** What the page runs on: the backend call and the local storage. */
export interface Platform {
  invoke: Invoke;
  storage: StorageLike;
  composer?: ComposerStoreOptions;
}

export interface AppParts {
  api: PlanetApi;
  shell: ShellController;
  composer: ComposerStore;
}

export function composeApp(platform: Platform): AppParts {
  const request = planetRequestVia(platform.invoke);
  const api = createPlanetApi(request);
  const shell = new ShellController({ api, post: (path, body) => request("POST", path, body) });
  // One composer store for the whole interface.
  const composer = new ComposerStore(platform.storage, platform.composer);
  return { api, shell, composer };
}
