import { act, cleanup, render as renderPlain, screen } from "@testing-library/react";
import { afterEach, describe, expect, test } from "vitest";
import { bodies, cachedView, chain, CLIENT_ID, fullTurn, overviewSession } from "../../../test/unit/logbook-fixtures";
import { applyLogbookRecord } from "../../logbook/apply-record";
import type { CachedView, LogbookBody, LogbookState } from "../../records/logbook-types";
import { ComposerStore, type StorageLike } from "../../stores/composer-store";
import { LogbookMemory } from "./logbook-memory";
import { SessionLogbookView } from "./session-logbook-view";
import type { ReactElement } from "react";
import { TooltipProvider } from "../../ui/button";

afterEach(cleanup);

// Icon buttons show their label as a tooltip, which needs the app's provider.
const render = (ui: ReactElement) => renderPlain(ui, { wrapper: TooltipProvider });

function stateOf(list: LogbookBody[]): LogbookState {
  let state: LogbookState | null = null;
  for (const record of chain(list)) state = applyLogbookRecord(state, record);
  return state!;
}

const memoryStorage = (): StorageLike => {
  const data = new Map<string, string>();
  return { getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v) };
};

function show(view: CachedView, store = new ComposerStore(memoryStorage())) {
  const ui = (v: CachedView) => (
    <SessionLogbookView
      view={v}
      clientId={CLIENT_ID}
      locked={false}
      composerStore={store}
      memory={new LogbookMemory()}
      openExternal={() => {}}
      renderComposer={(connection, statusLine) => (
        <div data-testid="composer" data-connection={connection}>
          {statusLine}
        </div>
      )}
    />
  );
  const result = render(ui(view));
  return { ...result, update: (v: CachedView) => result.rerender(ui(v)) };
}

describe("the view's states", () => {
  test("empty logbook: a starting session, then an active one", () => {
    const state = stateOf([bodies.activated()]);
    const { update } = show(cachedView(state, true, { session: overviewSession({ phase: "starting" }) }));
    expect(screen.getByText("Starting your session…")).toBeTruthy();
    expect(screen.getByText("Your moon is starting. You can keep drafting.")).toBeTruthy();
    update(cachedView(state));
    expect(screen.getByText("What are we building?")).toBeTruthy();
    expect(screen.getByText("Give the harness a task. Its workspace stays inside this moon.")).toBeTruthy();
  });

  test("the working line follows what is in flight, and only for an active, healthy, unpaused session", () => {
    const cases: [string, LogbookBody[], Partial<ReturnType<typeof overviewSession>>, string | null][] = [
      ["turn, nothing in flight", [bodies.activated(), bodies.accepted("i1")], {}, "Working…"],
      ["model in flight", [bodies.activated(), bodies.accepted("i1"), bodies.modelStarted()], {}, "Thinking…"],
      [
        "tool in flight",
        [bodies.activated(), bodies.accepted("i1"), bodies.modelStarted(), bodies.modelCompleted(["c1"]), bodies.toolStarted("c1")],
        {},
        "Running tool…",
      ],
      ["unhealthy", [bodies.activated(), bodies.accepted("i1")], { health: "unhealthy" }, null],
      ["not active", [bodies.activated(), bodies.accepted("i1")], { phase: "faulted" }, null],
      [
        "paused for a jump",
        [bodies.activated(), bodies.accepted("i1"), bodies.jumpRequested("r1", "planet-b"), bodies.paused()],
        {},
        null,
      ],
      ["no turn", [bodies.activated(), ...fullTurn("i1")], {}, null],
    ];
    for (const [name, list, session, text] of cases) {
      const { container, unmount } = show(cachedView(stateOf(list), true, { session: overviewSession(session) }));
      expect(container.querySelector(".v1-working")?.textContent ?? null, name).toBe(text);
      unmount();
    }
  });

  test("waiting steering inputs and follow-ups are listed as accepted input", () => {
    const state = stateOf([bodies.activated(), bodies.accepted("i1"), bodies.accepted("s1", "steer"), bodies.accepted("f1", "followup")]);
    show(cachedView(state));
    const list = screen.getByRole("list", { name: "Accepted input" });
    expect([...list.querySelectorAll("li")].map((li) => li.textContent)).toEqual([
      "Steering acceptedtext s1",
      "Queued for next turntext f1",
    ]);
  });

  test("an archived session shows its banner and status line instead of the composer", () => {
    const state = stateOf([bodies.activated()]);
    const { container } = show(cachedView(state, true, { session: overviewSession({ phase: "archived", origin: "/home/u/src/atlas/" }) }));
    expect(screen.queryByTestId("composer")).toBeNull();
    expect(screen.getByText("This session is archived")).toBeTruthy();
    expect(screen.getByText("Workspace applied. The logbook and review remain available.")).toBeTruthy();
    const status = container.querySelector(".v1-composer-status")!;
    expect(status.textContent).toBe("atlasStudioArchived");
    expect(status.querySelector('[title="Current owner: Studio"]')).not.toBeNull();
    expect(status.querySelector('[title="/home/u/src/atlas/"]')).not.toBeNull();
  });

  test("the composer gets the connection text and the status line", () => {
    const state = stateOf([bodies.activated()]);
    show(cachedView(state, false));
    const composer = screen.getByTestId("composer");
    expect(composer.dataset.connection).toBe("Reconnecting");
    expect(composer.querySelector('.v1-connection[data-synchronized="false"]')?.textContent).toBe("Reconnecting");
  });
});

describe("announcements", () => {
  const region = (container: HTMLElement) => container.querySelector('[aria-live="polite"][aria-atomic="true"]')!;

  test("a restored logbook is not read out; later answers and tool results are", async () => {
    const restored = [bodies.activated(), ...fullTurn("i1")];
    const { container, update } = show(cachedView(stateOf(restored), false));
    update(cachedView(stateOf(restored), true));
    expect(region(container).textContent).toBe("");
    const grown = [...restored, bodies.accepted("i2"), bodies.modelStarted(), bodies.modelCompleted(["c9"], "Reading it"), bodies.toolStarted("c9"), bodies.toolCompleted("c9")];
    await act(async () => update(cachedView(stateOf(grown), true)));
    expect(region(container).textContent).toBe("Verdanook: Reading it\nTool completed.");
  });
});

describe("pending rows", () => {
  test("an input that is sending adds a pending row; a queued first message does not", () => {
    const store = new ComposerStore(memoryStorage(), { uuid: () => "p-1" });
    const view = cachedView(stateOf([bodies.activated()]));
    store.queueInitial(view.session.id, "first");
    const { container } = show(view, store);
    // The virtualised list renders no rows without layout; the empty state tells whether a row exists.
    expect(screen.getByText("What are we building?")).toBeTruthy();
    act(() => void store.startQueued(view.session.id));
    expect(screen.queryByText("What are we building?")).toBeNull();
    expect(container.querySelector('[role="log"][aria-label="Session logbook"]')).not.toBeNull();
  });
});
