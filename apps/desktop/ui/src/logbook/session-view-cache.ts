/** The views of the most recently shown sessions, so switching back is instant. */
import type { CachedView } from "../records/logbook-types";

export const SESSION_VIEW_CACHE_SIZE = 8;

export class SessionViewCache {
  // A Map iterates in insertion order: first entry = least recently used.
  private readonly views = new Map<string, CachedView>();

  constructor(private readonly capacity = SESSION_VIEW_CACHE_SIZE) {}

  get(id: string): CachedView | undefined {
    const view = this.views.get(id);
    if (view !== undefined) {
      this.views.delete(id);
      this.views.set(id, view);
    }
    return view;
  }

  set(id: string, view: CachedView): void {
    this.views.delete(id);
    this.views.set(id, view);
    while (this.views.size > this.capacity) {
      const oldest = this.views.keys().next().value as string;
      this.views.delete(oldest);
    }
  }

  retain(ids: Iterable<string>): void {
    const keep = new Set(ids);
    for (const id of [...this.views.keys()]) if (!keep.has(id)) this.views.delete(id);
  }

  /** Ids from least to most recently used. */
  keys(): string[] {
    return [...this.views.keys()];
  }
}
