// @vitest-environment node
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import {
  COMPOSER_STORAGE_KEY,
  ComposerStore,
  INTERRUPTED_TEXT,
  loadComposerData,
  type StorageLike,
} from "./composer-store";
import { MemoryStorage } from "../../test/unit/memory-storage";

const S = "0f5c2a9e-3b1d-4c8e-9a7f-1e2d3c4b5a69";

function storeWith(initial?: unknown) {
  const storage = new MemoryStorage(COMPOSER_STORAGE_KEY);
  if (initial !== undefined) storage.put(initial);
  let n = 0;
  const store = new ComposerStore(storage, { uuid: () => `uuid-${++n}` });
  return { storage, store };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("loading", () => {
  test("sanitizes a stored state", () => {
    const { data, storageError } = loadComposerData({
      getItem: () =>
        JSON.stringify({
          folders: ["/a", "relative", "/a", 7, "/b"],
          drafts: { [S]: "hello", bad: 3 },
          pending: {
            s1: { id: "i1", text: "t", mode: "prompt", status: "sending" },
            s2: { id: "i2", text: "t", mode: "steer", status: "uncertain", error: "old" },
            s3: { id: "i3", text: "t", mode: "followup", status: "accepted", error: "x" },
            s4: { id: "i4", text: "t", mode: "prompt", status: "queued" },
            s5: { id: "i5", text: "t", mode: "shout", status: "queued" },
            s6: { id: "i6", text: "t", mode: "prompt", status: "lost" },
            s7: { id: 6, text: "t", mode: "prompt", status: "queued" },
          },
          newSessions: {
            d1: { origin: "/a", networkGroup: "", projectId: "prj-1", profile: { provider: "openai", model: "m", apiKey: "sk-x" } },
            d2: { origin: "/b", networkGroup: "g", profile: { provider: "acme", model: "m" } },
            d3: { origin: 5, networkGroup: "" },
          },
        }),
      setItem() {},
    });
    expect(storageError).toBe(false);
    expect(data.folders).toEqual(["/a", "/b"]);
    expect(data.drafts).toEqual({ [S]: "hello" });
    expect(data.pending).toEqual({
      s1: { id: "i1", text: "t", mode: "prompt", status: "uncertain", error: INTERRUPTED_TEXT },
      s2: { id: "i2", text: "t", mode: "steer", status: "uncertain", error: INTERRUPTED_TEXT },
      s3: { id: "i3", text: "t", mode: "followup", status: "accepted" },
      s4: { id: "i4", text: "t", mode: "prompt", status: "queued" },
    });
    // Only provider and model of a profile are kept; an unknown provider drops the profile only.
    expect(data.newSessions).toEqual({
      d1: { id: "d1", origin: "/a", networkGroup: "", projectId: "prj-1", profile: { provider: "openai", model: "m" } },
      d2: { id: "d2", origin: "/b", networkGroup: "g" },
    });
  });

  const unusable: [string, StorageLike, boolean][] = [
    ["unreadable JSON", { getItem: () => "{oops", setItem() {} }, true],
    ["a storage that throws", { getItem: () => { throw new Error("denied"); }, setItem() {} }, true],
    ["nothing stored", { getItem: () => null, setItem() {} }, false],
    ["a stored array", { getItem: () => "[1]", setItem() {} }, false],
  ];
  test.each(unusable)("%s gives the empty state", (_name, storage, error) => {
    const { data, storageError } = loadComposerData(storage);
    expect(data).toEqual({ drafts: {}, pending: {}, newSessions: {}, folders: [] });
    expect(storageError).toBe(error);
  });

  test("a key named __proto__ stays an ordinary draft", () => {
    const { store } = storeWith('{"drafts":{"__proto__":"x"}}');
    expect(Object.keys(store.getState().drafts)).toEqual(["__proto__"]);
    expect(store.draftOf("__proto__")).toBe("x");
    expect(store.draftOf("toString")).toBe("");
  });
});

describe("guards", () => {
  test("a second begin while an input is pending returns none", () => {
    const { store } = storeWith();
    expect(store.begin(S, "first", "prompt")).toMatchObject({ id: "uuid-1", status: "sending" });
    expect(store.begin(S, "second", "prompt")).toBeUndefined();
    expect(store.pendingOf(S)?.text).toBe("first");
  });

  test("begin with blanks only returns none", () => {
    const { store } = storeWith();
    expect(store.begin(S, "  \n\t", "prompt")).toBeUndefined();
    expect(store.pendingOf(S)).toBeUndefined();
  });

  test("begin empties the draft; the text lives in the entry", () => {
    const { store } = storeWith();
    store.setDraft(S, "ship it");
    store.begin(S, "ship it", "steer");
    expect(store.draftOf(S)).toBe("");
  });

  test("finish for another id, or on an accepted entry, changes nothing", () => {
    const { store } = storeWith();
    const entry = store.begin(S, "x", "prompt")!;
    store.finish(S, "other-id");
    expect(store.pendingOf(S)?.status).toBe("sending");
    store.finish(S, entry.id);
    expect(store.pendingOf(S)?.status).toBe("accepted");
    store.finish(S, entry.id, "late failure");
    expect(store.pendingOf(S)).toEqual({ id: entry.id, text: "x", mode: "prompt", status: "accepted" });
  });

  test("retry keeps the input id and works only on an uncertain entry", () => {
    const { store } = storeWith();
    const entry = store.begin(S, "x", "prompt")!;
    expect(store.retry(S)).toBeUndefined();
    store.finish(S, entry.id, "timeout");
    expect(store.pendingOf(S)).toMatchObject({ status: "uncertain", error: "timeout" });
    const again = store.retry(S)!;
    expect(again.id).toBe(entry.id);
    expect(store.pendingOf(S)).toEqual({ id: entry.id, text: "x", mode: "prompt", status: "sending" });
  });

  test("startQueued works only on a queued entry", () => {
    const { store } = storeWith();
    store.setDraft(S, "draft text");
    store.queueInitial(S, "first message");
    expect(store.draftOf(S)).toBe("");
    expect(store.startQueued(S)).toMatchObject({ status: "sending", text: "first message" });
    expect(store.startQueued(S)).toBeUndefined();
  });

  test("reconcile removes the entry only when its id is accepted", () => {
    const { store } = storeWith();
    const entry = store.begin(S, "x", "prompt")!;
    store.reconcile(S, [{ inputId: "someone-else" }]);
    expect(store.pendingOf(S)).toBeDefined();
    store.reconcile(S, [{ inputId: entry.id }]);
    expect(store.pendingOf(S)).toBeUndefined();
  });

  test("dismiss needs the pending id", () => {
    const { store } = storeWith();
    const entry = store.begin(S, "x", "prompt")!;
    store.dismiss(S, "other");
    expect(store.pendingOf(S)).toBeDefined();
    store.dismiss(S, entry.id);
    expect(store.pendingOf(S)).toBeUndefined();
  });

  test("discardDraft does nothing while the session has a pending input", () => {
    const { store } = storeWith();
    const draft = store.openNewSession("/a");
    store.setDraft(draft.id, "text");
    store.queueInitial(draft.id, "first");
    store.discardDraft(draft.id);
    expect(store.getState().newSessions[draft.id]).toBeDefined();
    store.dismiss(draft.id, store.pendingOf(draft.id)!.id);
    store.discardDraft(draft.id);
    expect(store.getState().newSessions[draft.id]).toBeUndefined();
  });

  test("openNewSession reuses the draft of the same origin", () => {
    const { store } = storeWith();
    const first = store.openNewSession("/a", { provider: "openai", model: "m" }, "prj-1");
    expect(store.openNewSession("/a")).toBe(first);
    expect(first).toEqual({ id: "uuid-1", origin: "/a", networkGroup: "", projectId: "prj-1", profile: { provider: "openai", model: "m" } });
  });
});

describe("an API key is never stored", () => {
  test("profiles of new-session drafts keep provider and model only", () => {
    const { store, storage } = storeWith();
    const withKey = { provider: "anthropic" as const, model: "m", apiKey: "sk-secret" };
    const draft = store.openNewSession("/a", withKey);
    store.updateNewSession({ ...draft, profile: withKey });
    store.flush();
    expect(storage.values.get(COMPOSER_STORAGE_KEY)).not.toContain("sk-secret");
    expect(store.getState().newSessions[draft.id]?.profile).toEqual({ provider: "anthropic", model: "m" });
  });
});

describe("writing", () => {
  test("typing writes once after 300 ms of quiet", () => {
    const { store, storage } = storeWith();
    store.setDraft(S, "a");
    vi.advanceTimersByTime(200);
    store.setDraft(S, "ab");
    vi.advanceTimersByTime(299);
    expect(storage.writes).toBe(0);
    vi.advanceTimersByTime(1);
    expect(storage.writes).toBe(1);
    expect(storage.stored()).toEqual({ drafts: { [S]: "ab" }, pending: {}, newSessions: {}, folders: [] });
  });

  test("operations that must survive a crash write at once and cancel the timer", () => {
    const { store, storage } = storeWith();
    store.setDraft(S, "hello");
    store.begin(S, "hello", "prompt");
    expect(storage.writes).toBe(1);
    expect(storage.stored().pending[S]).toMatchObject({ status: "sending", text: "hello" });
    vi.advanceTimersByTime(1000);
    expect(storage.writes).toBe(1);
  });

  test("page-hide and before-unload write at once", () => {
    const { store, storage } = storeWith();
    const target = new EventTarget();
    const detach = store.attach(target as unknown as Window);
    store.setDraft(S, "unsaved");
    target.dispatchEvent(new Event("pagehide"));
    expect(storage.writes).toBe(1);
    store.setDraft(S, "more");
    target.dispatchEvent(new Event("beforeunload"));
    expect(storage.writes).toBe(2);
    expect(storage.stored().drafts[S]).toBe("more");
    detach();
  });

  test("a throwing storage sets the flag, keeps working in memory and schedules nothing more", () => {
    const { store, storage } = storeWith();
    storage.failWrites = true;
    store.setDraft(S, "kept in memory");
    vi.advanceTimersByTime(300);
    expect(store.getState().storageError).toBe(true);
    expect(store.draftOf(S)).toBe("kept in memory");
    expect(vi.getTimerCount()).toBe(0);
    storage.failWrites = false;
    store.begin(S, "send", "prompt");
    expect(store.getState().storageError).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });

  test("a reload turns a sending input into an uncertain one with the same id", () => {
    const { store, storage } = storeWith();
    const entry = store.begin(S, "hello", "prompt")!;
    const reloaded = new ComposerStore(storage);
    expect(reloaded.pendingOf(S)).toEqual({ id: entry.id, text: "hello", mode: "prompt", status: "uncertain", error: INTERRUPTED_TEXT });
    expect(reloaded.retry(S)?.id).toBe(entry.id);
  });
});
