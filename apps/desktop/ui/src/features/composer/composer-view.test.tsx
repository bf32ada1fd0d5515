import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { binding, bodies, CLIENT_ID, cachedView, chain, overviewSession } from "../../../test/unit/logbook-fixtures";
import { applyLogbookRecord } from "../../logbook/apply-record";
import type { CachedView, LogbookBody, LogbookState } from "../../records/logbook-types";
import { ComposerStore, type StorageLike } from "../../stores/composer-store";
import type { ProfileChangeBody } from "../../api/planet-api";
import { ComposerView, type ModelPickerSlot } from "./composer-view";

afterEach(cleanup);

const memory = (): StorageLike => {
  const m = new Map<string, string>();
  return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => void m.set(k, v) };
};

function stateOf(list: LogbookBody[], dockId = CLIENT_ID): LogbookState {
  let state: LogbookState | null = null;
  for (const record of chain(list, 1, { ...binding, dockId })) state = applyLogbookRecord(state, record);
  return state!;
}

function show(view: CachedView, locked = false) {
  const store = new ComposerStore(memory(), { uuid: () => "input-1" });
  const sendInput = vi.fn(async () => {});
  const ui = (v: CachedView, l: boolean) => (
    <ComposerView store={store} sendInput={sendInput} view={v} clientId={CLIENT_ID} locked={l} onChange={() => {}} statusLine={<p>status</p>} />
  );
  const result = render(ui(view, locked));
  return { store, sendInput, rerender: (v: CachedView, l = false) => result.rerender(ui(v, l)) };
}

const idle = stateOf([bodies.activated()]);

describe("banner", () => {
  test("by the view's link to this desktop", () => {
    const cases: [string, CachedView, boolean, string | null][] = [
      ["connected", cachedView(idle), false, null],
      ["not synchronized", cachedView(idle, false), false, "Reconnecting. You can keep drafting."],
      ["unhealthy", cachedView(idle, true, { session: overviewSession({ health: "unhealthy" }) }), false, "Reconnecting. You can keep drafting."],
      ["another desktop", cachedView(stateOf([bodies.activated()], "desk-other")), false, "Another desktop controls this session. You can keep drafting."],
      ["locked shell", cachedView(idle), true, "Input is paused. You can keep drafting."],
      [
        "paused for a jump",
        cachedView(stateOf([bodies.activated(), bodies.jumpRequested("r", "planet-b"), bodies.paused()])),
        false,
        "Input is paused. You can keep drafting.",
      ],
    ];
    for (const [name, view, locked, text] of cases) {
      const { container } = render(
        <ComposerView store={new ComposerStore(memory())} sendInput={async () => {}} view={view} clientId={CLIENT_ID} locked={locked} onChange={() => {}} />,
      );
      expect(container.querySelector(".v1-composer-banner")?.textContent ?? null, name).toBe(text);
      cleanup();
    }
  });
});

describe("send", () => {
  test("enabled only with text, a profile, no pending input and input allowed; Enter sends, Shift Enter does not", async () => {
    const { sendInput, rerender } = show(cachedView(idle));
    const box = screen.getByRole("textbox", { name: "Message the harness" });
    const send = screen.getByRole("button", { name: "Send" });
    expect(send.getAttribute("title")).toBe("Send message");
    expect((send as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(box, { target: { value: "  " } });
    expect((send as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(box, { target: { value: "Add a test" } });
    expect((send as HTMLButtonElement).disabled).toBe(false);

    rerender(cachedView(idle, true, { profile: undefined }));
    expect((screen.getByRole("button", { name: "Send" }) as HTMLButtonElement).disabled).toBe(true);
    rerender(cachedView(idle), true);
    expect((screen.getByRole("button", { name: "Send" }) as HTMLButtonElement).disabled).toBe(true);
    rerender(cachedView(idle));

    fireEvent.keyDown(box, { key: "Enter", shiftKey: true });
    expect(sendInput).not.toHaveBeenCalled();
    fireEvent.keyDown(box, { key: "Enter", keyCode: 229 });
    expect(sendInput).not.toHaveBeenCalled();
    await act(async () => void fireEvent.keyDown(box, { key: "Enter" }));
    expect(sendInput).toHaveBeenCalledTimes(1);
    expect(sendInput.mock.calls[0]).toMatchObject([idle.binding.sessionId, { text: "Add a test", mode: "prompt", inputId: "input-1" }]);
    expect((box as HTMLTextAreaElement).value).toBe("");
  });

  test("while a turn runs: the input behaviour choice, and Queue for a follow-up", () => {
    show(cachedView(stateOf([bodies.activated(), bodies.accepted("i1")])));
    const box = screen.getByRole("textbox", { name: "Message the harness" });
    expect(box.getAttribute("placeholder")).toBe("Steer this turn, or queue what comes next…");
    fireEvent.change(screen.getByRole("combobox", { name: /Input behavior/ }), { target: { value: "followup" } });
    const queue = screen.getByRole("button", { name: "Queue" });
    expect(queue.getAttribute("title")).toBe("Queue next turn");
  });

  test("the status line sits in the composer, and the moon label keeps its hint", () => {
    show(cachedView(idle));
    expect(screen.getByText("status")).toBeTruthy();
    expect(screen.getByText("Isolated moon").parentElement?.getAttribute("title")).toBe("The harness and its tools run inside this session's moon.");
    expect(screen.getByText("New turn")).toBeTruthy();
  });
});

describe("model picker slot", () => {
  function withPicker(view: CachedView, locked = false) {
    const store = new ComposerStore(memory(), { uuid: () => "input-1" });
    const slots: ModelPickerSlot[] = [];
    const changeProfile = vi.fn(async (_id: string, _body: ProfileChangeBody) => {});
    const onChange = vi.fn();
    render(
      <ComposerView
        store={store}
        sendInput={async () => {}}
        view={view}
        clientId={CLIENT_ID}
        locked={locked}
        onChange={onChange}
        changeProfile={changeProfile}
        renderModelPicker={(slot) => {
          slots.push(slot);
          return <span>picker</span>;
        }}
      />,
    );
    return { store, slot: () => slots.at(-1)!, changeProfile, onChange };
  }

  test("a choice posts the state's binding with the profile and the credential flag, then asks for a refresh", async () => {
    const { slot, changeProfile, onChange } = withPicker(cachedView(idle));
    expect(slot().selection).toEqual(cachedView(idle).profile);
    expect(slot().disabled).toBe(false);
    await act(async () => slot().onChoose({ provider: "anthropic", model: "a-deep", apiKey: "sk-1" }, false));
    expect(changeProfile).toHaveBeenCalledWith(idle.binding.sessionId, {
      binding: idle.binding,
      profile: { provider: "anthropic", model: "a-deep", apiKey: "sk-1" },
      usePlanetCredential: false,
    });
    expect(onChange).toHaveBeenCalledOnce();
  });

  test.each<[string, CachedView, boolean]>([
    ["input locked", cachedView(idle), true],
    ["a turn runs", cachedView(stateOf([bodies.activated(), bodies.accepted("i1")])), false],
  ])("disabled while %s", (_name, view, locked) => {
    const { slot } = withPicker(view, locked);
    expect(slot().disabled).toBe(true);
  });

  test("disabled while an input is pending; Send waits while the picker is busy", () => {
    const { store, slot } = withPicker(cachedView(idle));
    fireEvent.change(screen.getByRole("textbox", { name: "Message the harness" }), { target: { value: "Go" } });
    act(() => slot().onBusy(true));
    expect((screen.getByRole("button", { name: "Send" }) as HTMLButtonElement).disabled).toBe(true);
    act(() => slot().onBusy(false));
    expect((screen.getByRole("button", { name: "Send" }) as HTMLButtonElement).disabled).toBe(false);
    act(() => void store.queueInitial(idle.binding.sessionId, "first"));
    expect(slot().disabled).toBe(true);
  });
});
