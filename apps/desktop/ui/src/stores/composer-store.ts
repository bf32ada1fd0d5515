/**
 * What the user types, kept across reloads and crashes: draft texts, the one
 * unconfirmed input per session, new-session drafts and folders, stored in
 * local storage under "verdanook:composer:v1".
 *
 * The guards live here, not in views: one pending input per session, and
 * status and id checks in startQueued, retry, finish and dismiss, so a late
 * answer of an older send cannot change a newer entry. An API key is never
 * part of the state: draft profiles keep only provider and model.
 *
 * Writes: every change restarts a 300 ms timer; operations that must
 * survive a crash write at once; page-hide and before-unload write at once.
 */
import { createStore, type StoreApi } from "zustand/vanilla";
import { isProvider, type Provider } from "../records/planet-records";
import type { InputMode } from "../records/logbook-types";
import { hasOwn, isObj, mapOf, withKey, withoutKey } from "./plain-map";

export const COMPOSER_STORAGE_KEY = "verdanook:composer:v1";
export const COMPOSER_WRITE_DELAY_MS = 300;
export const INTERRUPTED_TEXT = "Confirmation was interrupted. Retry uses the same input ID.";

export type PendingStatus = "queued" | "sending" | "uncertain" | "accepted";

export interface PendingInput {
  id: string;
  text: string;
  mode: InputMode;
  status: PendingStatus;
  error?: string;
}

export interface DraftProfile {
  provider: Provider;
  model: string;
}

export interface NewSessionDraft {
  id: string;
  origin: string;
  networkGroup: string;
  projectId?: string;
  profile?: DraftProfile;
}

export interface ComposerData {
  drafts: Record<string, string>;
  pending: Record<string, PendingInput>;
  newSessions: Record<string, NewSessionDraft>;
  folders: string[];
}

export interface ComposerState extends ComposerData {
  storageError: boolean;
}

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

const MODES: readonly string[] = ["prompt", "steer", "followup"];
const STATUSES: readonly string[] = ["queued", "sending", "uncertain", "accepted"];

const failingStorage: StorageLike = {
  getItem() {
    throw new Error("local storage is unavailable");
  },
  setItem() {
    throw new Error("local storage is unavailable");
  },
};

/** The web view's local storage, or one whose every read and write fails. */
export function openLocalStorage(): StorageLike {
  try {
    const storage = window.localStorage;
    if (!storage) return failingStorage;
    return storage;
  } catch {
    return failingStorage;
  }
}

export function reduceProfile(profile: unknown): DraftProfile | undefined {
  if (!isObj(profile) || !isProvider(profile.provider) || typeof profile.model !== "string") return undefined;
  return { provider: profile.provider, model: profile.model };
}

function emptyData(): ComposerData {
  return { drafts: {}, pending: {}, newSessions: {}, folders: [] };
}

/** Reads and sanitizes the stored state; never throws. */
export function loadComposerData(storage: StorageLike): { data: ComposerData; storageError: boolean } {
  const data = emptyData();
  let parsed: unknown;
  try {
    const raw = storage.getItem(COMPOSER_STORAGE_KEY);
    parsed = raw === null ? null : JSON.parse(raw);
  } catch {
    return { data, storageError: true };
  }
  if (!isObj(parsed)) return { data, storageError: false };
  try {
    if (Array.isArray(parsed.folders)) {
      const seen = new Set<string>();
      for (const folder of parsed.folders) {
        if (typeof folder === "string" && folder.startsWith("/") && !seen.has(folder)) {
          seen.add(folder);
          data.folders.push(folder);
        }
      }
    }
    if (isObj(parsed.drafts)) {
      data.drafts = mapOf(
        Object.entries(parsed.drafts).filter((e): e is [string, string] => typeof e[1] === "string"),
      );
    }
    if (isObj(parsed.pending)) {
      const kept: [string, PendingInput][] = [];
      for (const [sessionId, value] of Object.entries(parsed.pending)) {
        if (!isObj(value)) continue;
        const { id, text, mode, status } = value;
        if (typeof id !== "string" || typeof text !== "string") continue;
        if (typeof mode !== "string" || !MODES.includes(mode)) continue;
        if (typeof status !== "string" || !STATUSES.includes(status)) continue;
        const base = { id, text, mode: mode as InputMode };
        kept.push([
          sessionId,
          status === "accepted" || status === "queued"
            ? { ...base, status }
            : { ...base, status: "uncertain", error: INTERRUPTED_TEXT },
        ]);
      }
      data.pending = mapOf(kept);
    }
    if (isObj(parsed.newSessions)) {
      const kept: [string, NewSessionDraft][] = [];
      for (const [draftId, value] of Object.entries(parsed.newSessions)) {
        if (!isObj(value) || typeof value.origin !== "string" || typeof value.networkGroup !== "string") continue;
        const draft: NewSessionDraft = { id: draftId, origin: value.origin, networkGroup: value.networkGroup };
        if (typeof value.projectId === "string") draft.projectId = value.projectId;
        const profile = reduceProfile(value.profile);
        if (profile) draft.profile = profile;
        kept.push([draftId, draft]);
      }
      data.newSessions = mapOf(kept);
    }
  } catch {
    return { data, storageError: true };
  }
  return { data, storageError: false };
}

export interface ComposerStoreOptions {
  uuid?: () => string;
  delayMs?: number;
}

export class ComposerStore {
  readonly store: StoreApi<ComposerState>;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private readonly uuid: () => string;
  private readonly delayMs: number;

  constructor(
    private readonly storage: StorageLike,
    options: ComposerStoreOptions = {},
  ) {
    this.uuid = options.uuid ?? (() => crypto.randomUUID());
    this.delayMs = options.delayMs ?? COMPOSER_WRITE_DELAY_MS;
    const { data, storageError } = loadComposerData(storage);
    this.store = createStore<ComposerState>()(() => ({ ...data, storageError }));
  }

  getState(): ComposerState {
    return this.store.getState();
  }

  subscribe(listener: (state: ComposerState) => void): () => void {
    return this.store.subscribe(listener);
  }

  /** Applies a change; writes now or within the delay. */
  private change(patch: Partial<ComposerData>, now: boolean): void {
    this.store.setState(patch);
    if (now) this.flush();
    else this.schedule();
  }

  private schedule(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.write();
    }, this.delayMs);
  }

  private write(): void {
    const { drafts, pending, newSessions, folders } = this.getState();
    let failed = false;
    try {
      this.storage.setItem(COMPOSER_STORAGE_KEY, JSON.stringify({ drafts, pending, newSessions, folders }));
    } catch {
      failed = true;
    }
    // Only the flag changes here, so no further write is scheduled.
    if (this.getState().storageError !== failed) this.store.setState({ storageError: failed });
  }

  /** Writes now and cancels a pending delayed write. */
  flush(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    this.write();
  }

  /** Writes at once when the page is hidden or unloaded; returns the detach function. */
  attach(target: Pick<Window, "addEventListener" | "removeEventListener">): () => void {
    const onLeave = () => this.flush();
    target.addEventListener("pagehide", onLeave);
    target.addEventListener("beforeunload", onLeave);
    return () => {
      target.removeEventListener("pagehide", onLeave);
      target.removeEventListener("beforeunload", onLeave);
    };
  }

  setDraft(id: string, text: string): void {
    this.change({ drafts: withKey(this.getState().drafts, id, text) }, false);
  }

  discardDraft(id: string): void {
    const s = this.getState();
    if (hasOwn(s.pending, id)) return;
    this.change({ newSessions: withoutKey(s.newSessions, id), drafts: withoutKey(s.drafts, id) }, true);
  }

  openNewSession(origin: string, profile?: { provider: Provider; model: string }, projectId?: string): NewSessionDraft {
    const s = this.getState();
    const existing = Object.values(s.newSessions).find((d) => d.origin === origin);
    if (existing) return existing;
    const draft: NewSessionDraft = { id: this.uuid(), origin, networkGroup: "" };
    if (projectId !== undefined) draft.projectId = projectId;
    const reduced = reduceProfile(profile);
    if (reduced) draft.profile = reduced;
    this.change({ newSessions: withKey(s.newSessions, draft.id, draft) }, true);
    return draft;
  }

  updateNewSession(draft: NewSessionDraft): void {
    const next: NewSessionDraft = { id: draft.id, origin: draft.origin, networkGroup: draft.networkGroup };
    if (draft.projectId !== undefined) next.projectId = draft.projectId;
    const reduced = reduceProfile(draft.profile);
    if (reduced) next.profile = reduced;
    this.change({ newSessions: withKey(this.getState().newSessions, draft.id, next) }, false);
  }

  removeNewSession(id: string): void {
    this.change({ newSessions: withoutKey(this.getState().newSessions, id) }, true);
  }

  queueInitial(sessionId: string, text: string): void {
    const s = this.getState();
    if (hasOwn(s.pending, sessionId)) return;
    const entry: PendingInput = { id: this.uuid(), text, mode: "prompt", status: "queued" };
    this.change({ pending: withKey(s.pending, sessionId, entry), drafts: withKey(s.drafts, sessionId, "") }, true);
  }

  startQueued(sessionId: string): PendingInput | undefined {
    const entry = this.pendingOf(sessionId);
    if (entry?.status !== "queued") return undefined;
    const next: PendingInput = { id: entry.id, text: entry.text, mode: entry.mode, status: "sending" };
    this.change({ pending: withKey(this.getState().pending, sessionId, next) }, true);
    return next;
  }

  begin(sessionId: string, text: string, mode: InputMode): PendingInput | undefined {
    const s = this.getState();
    if (text.trim() === "" || hasOwn(s.pending, sessionId)) return undefined;
    const entry: PendingInput = { id: this.uuid(), text, mode, status: "sending" };
    this.change({ pending: withKey(s.pending, sessionId, entry), drafts: withKey(s.drafts, sessionId, "") }, true);
    return entry;
  }

  retry(sessionId: string): PendingInput | undefined {
    const entry = this.pendingOf(sessionId);
    if (entry?.status !== "uncertain") return undefined;
    const next: PendingInput = { id: entry.id, text: entry.text, mode: entry.mode, status: "sending" };
    this.change({ pending: withKey(this.getState().pending, sessionId, next) }, true);
    return next;
  }

  finish(sessionId: string, inputId: string, error?: string): void {
    const entry = this.pendingOf(sessionId);
    if (!entry || entry.id !== inputId || entry.status === "accepted") return;
    const base = { id: entry.id, text: entry.text, mode: entry.mode };
    const next: PendingInput =
      error === undefined ? { ...base, status: "accepted" } : { ...base, status: "uncertain", error };
    this.change({ pending: withKey(this.getState().pending, sessionId, next) }, true);
  }

  reconcile(sessionId: string, accepted: readonly { inputId: string }[]): void {
    const entry = this.pendingOf(sessionId);
    if (!entry || !accepted.some((input) => input.inputId === entry.id)) return;
    this.change({ pending: withoutKey(this.getState().pending, sessionId) }, true);
  }

  dismiss(sessionId: string, inputId: string): void {
    const entry = this.pendingOf(sessionId);
    if (!entry || entry.id !== inputId) return;
    this.change({ pending: withoutKey(this.getState().pending, sessionId) }, true);
  }

  pendingOf(sessionId: string): PendingInput | undefined {
    const pending = this.getState().pending;
    return hasOwn(pending, sessionId) ? pending[sessionId] : undefined;
  }

  draftOf(id: string): string {
    const drafts = this.getState().drafts;
    return hasOwn(drafts, id) ? (drafts[id] ?? "") : "";
  }
}
