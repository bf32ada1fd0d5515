/**
 * The last model list received per provider, kept for the interface's
 * life, so that a picker opened again shows it at once while it reloads.
 */
import type { ModelEntry, Provider } from "../../records/planet-records";

export class ModelListCache {
  private readonly lists = new Map<Provider, readonly ModelEntry[]>();

  get(provider: Provider): readonly ModelEntry[] | undefined {
    return this.lists.get(provider);
  }

  set(provider: Provider, models: readonly ModelEntry[]): void {
    this.lists.set(provider, models);
  }
}

/** The one cache of the interface; pickers share it unless handed their own. */
export const modelListCache = new ModelListCache();
