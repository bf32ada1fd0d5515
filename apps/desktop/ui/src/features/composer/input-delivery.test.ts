// @vitest-environment node
import { describe, expect, test, vi } from "vitest";
import { bodies, CLIENT_ID, cachedView, chain, SESSION_ID } from "../../../test/unit/logbook-fixtures";
import type { InputBody } from "../../api/planet-api";
import { applyLogbookRecord } from "../../logbook/apply-record";
import type { CachedView, LogbookState } from "../../records/logbook-types";
import { ComposerStore, type StorageLike } from "../../stores/composer-store";
import { inputLocked } from "../../selectors/session-selectors";
import { confirm, retry, sendQueued, submit } from "./input-delivery";

const memory = (): StorageLike => {
  const m = new Map<string, string>();
  return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => void m.set(k, v) };
};

const idle: LogbookState = applyLogbookRecord(null, chain([bodies.activated()])[0]!);

function setup(view: CachedView = cachedView(idle)) {
  let n = 0;
  const store = new ComposerStore(memory(), { uuid: () => `input-${++n}` });
  const sent: InputBody[] = [];
  const outcomes: (Error | undefined)[] = [];
  const onChange = vi.fn();
  const deps = {
    store,
    sendInput: async (_id: string, body: InputBody) => {
      sent.push(body);
      const failure = outcomes.shift();
      if (failure) throw failure;
    },
    onChange,
  };
  return { store, sent, outcomes, onChange, deps, ctx: { view, clientId: CLIENT_ID, locked: false } };
}

describe("input delivery", () => {
  test("a send carries the binding's lease, this desktop and the entry's id", async () => {
    const h = setup();
    h.store.setDraft(SESSION_ID, "Add tests");
    await submit(h.deps, h.ctx, "prompt", false);
    expect(h.sent).toEqual([
      { sessionId: SESSION_ID, leaseEpoch: 3, generation: "gen-3", clientId: CLIENT_ID, inputId: "input-1", text: "Add tests", mode: "prompt" },
    ]);
    expect(h.store.pendingOf(SESSION_ID)?.status).toBe("accepted");
    expect(h.onChange).toHaveBeenCalledTimes(1);
  });

  test("a failed send is uncertain, and a retry sends the same input id", async () => {
    const h = setup();
    h.store.setDraft(SESSION_ID, "Add tests");
    h.outcomes.push(new Error("planet request failed: timeout"));
    await submit(h.deps, h.ctx, "prompt", false);
    expect(h.store.pendingOf(SESSION_ID)).toMatchObject({ status: "uncertain", error: "planet request failed: timeout" });
    expect(h.onChange).not.toHaveBeenCalled();
    await retry(h.deps, h.ctx);
    expect(h.sent.map((b) => b.inputId)).toEqual(["input-1", "input-1"]);
    expect(h.store.pendingOf(SESSION_ID)?.status).toBe("accepted");
  });

  test("nothing is sent while input is locked", () => {
    const cases: [string, CachedView, boolean][] = [
      ["a locked shell", cachedView(idle), true],
      ["a view not synchronized", cachedView(idle, false), false],
      ["another desktop's dock", cachedView({ ...idle, binding: { ...idle.binding, dockId: "desk-other" } }), false],
      ["a paused runtime", cachedView({ ...idle, paused: true }), false],
    ];
    for (const [name, view, locked] of cases) {
      const h = setup(view);
      h.store.setDraft(SESSION_ID, "text");
      const ctx = { ...h.ctx, locked };
      expect(inputLocked(ctx), name).toBe(true);
      expect(submit(h.deps, ctx, "prompt", false), name).toBeUndefined();
      expect(h.store.pendingOf(SESSION_ID), name).toBeUndefined();
    }
  });

  test("a queued first message is sent once input opens", async () => {
    const h = setup();
    h.store.queueInitial(SESSION_ID, "Hello moon");
    expect(sendQueued(h.deps, { ...h.ctx, locked: true })).toBeUndefined();
    await sendQueued(h.deps, h.ctx);
    expect(h.sent.map((b) => b.text)).toEqual(["Hello moon"]);
    expect(sendQueued(h.deps, h.ctx)).toBeUndefined();
  });

  test("the entry leaves only when a synchronized logbook lists its id", async () => {
    const h = setup();
    h.store.setDraft(SESSION_ID, "Add tests");
    await submit(h.deps, h.ctx, "prompt", false);
    const accepted = applyLogbookRecord(idle, chain([bodies.accepted("input-1")], 2)[0]!);
    confirm(h.deps, cachedView(accepted, false));
    expect(h.store.pendingOf(SESSION_ID)).toBeDefined();
    confirm(h.deps, cachedView(idle, true));
    expect(h.store.pendingOf(SESSION_ID)).toBeDefined();
    confirm(h.deps, cachedView(accepted, true));
    expect(h.store.pendingOf(SESSION_ID)).toBeUndefined();
  });
});
