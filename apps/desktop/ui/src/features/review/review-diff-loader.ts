/**
 * The diff viewer's module, fetched once and ahead of need: a review request
 * starts it, so the viewer's code, its highlighter and its workers are ready
 * by the time the change list shows, while the app's start never pays for it.
 */
import type * as ReviewDiffModule from "./review-diff";

type Module = typeof ReviewDiffModule;

let loaded: Module | undefined;
let loading: Promise<Module> | undefined;

/** Starts (or joins) the module's load; a failed load is tried afresh on the next call. */
export function loadReviewDiff(): Promise<Module> {
  loading ??= import("./review-diff").then(
    (module) => {
      loaded = module;
      module.prepareDiffWorkers();
      return module;
    },
    (failure: unknown) => {
      loading = undefined;
      throw failure;
    },
  );
  return loading;
}

/** The module once loaded, so a viewer made after that renders without a suspended first pass. */
export function loadedReviewDiff(): Module | undefined {
  return loaded;
}
