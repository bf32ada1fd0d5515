import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, expect, test, vi } from "vitest";
import { answer, bodies, chain, overviewSession } from "../../../test/unit/logbook-fixtures";
import { planetOverview } from "../../../test/unit/overview-fixtures";
import type { PlanetOverview } from "../../records/planet-records";
import { applyLogbookRecord } from "../../logbook/apply-record";
import type { SessionView } from "../../records/logbook-types";
import { AppShell, type SessionPanelContext } from "./app-shell";
import { ShellController } from "./shell-controller";

const records = chain([bodies.activated()]);
const state = applyLogbookRecord(null, records[0]!);

const overview: PlanetOverview = planetOverview();

afterEach(cleanup);

/** An answer after the asked cursor, as a planet gives it: every later poll stays synchronized. */
const incremental = (cursor: number) =>
  answer(structuredClone(state), { after: cursor, events: structuredClone(records.slice(cursor)) });

test("the shown session keeps the state answer's error beside the overview entry", async () => {
  const stateAnswer: SessionView = answer(structuredClone(state), {
    after: 0,
    events: structuredClone(records),
    session: { ...overviewSession({ title: "old title" }), error: "The moon ran out of disk." },
  });
  const controller = new ShellController({
    api: { overview: async () => overview, sessionState: async () => structuredClone(stateAnswer) },
    post: async () => ({}),
  });
  render(<AppShell controller={controller} />);
  await screen.findByText("Connected", undefined, { timeout: 20_000 });
  expect((await screen.findByRole("alert", undefined, { timeout: 20_000 })).textContent).toBe("The moon ran out of disk.");
  // The overview's title wins over the state answer's.
  expect(screen.getAllByText("Atlas: add tests").length).toBeGreaterThan(0);
  expect(screen.queryByText("old title")).toBeNull();
});

test("an overview failure shows its text with Reconnect and locks input", async () => {
  let fail = false;
  const controller = new ShellController({
    api: {
      overview: async () => {
        if (fail) throw { code: "planet_request", message: "planet request failed: planet is resting" };
        return overview;
      },
      sessionState: async (_id: string, cursor: number) => incremental(cursor),
    },
    post: async () => ({}),
  });
  render(<AppShell controller={controller} />);
  await screen.findByText("Connected", undefined, { timeout: 20_000 });
  fail = true;
  await act(async () => {
    await controller.reconnect();
  });
  // A 2 s refresh already in flight may answer the reconnect; the next one fails.
  await screen.findByText("planet request failed: planet is resting", undefined, { timeout: 20_000 });
  expect(screen.getByRole("button", { name: "Reconnect" })).toBeDefined();
  expect(screen.getByText("Input paused")).toBeDefined();
});

test("a planet that cannot be reached at start shows its failure, and the welcome does not also say it is connecting", async () => {
  const missing = "planet request failed: The app is missing its bundled planet runtime. Install a complete Verdanook app.";
  const controller = new ShellController({
    api: {
      overview: async () => {
        throw { code: "planet_request", message: missing };
      },
      sessionState: async (_id: string, cursor: number) => incremental(cursor),
    },
    post: async () => ({}),
  });
  render(<AppShell controller={controller} />);
  await screen.findByText(missing, undefined, { timeout: 20_000 });
  expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Your next session starts here.");
  expect(screen.queryByText("Connecting to this planet…")).toBeNull();
  expect(screen.queryByText("◌")).toBeNull();
});

function idleController(over: PlanetOverview) {
  return new ShellController({
    api: {
      overview: async () => over,
      sessionState: async (_id: string, cursor: number) => incremental(cursor),
    },
    post: async () => ({}),
  });
}

test.each([
  {
    name: "without sessions and a ready runtime",
    over: { ...overview, sessions: [] },
    heading: "Your next session starts here.",
    text: "Start from a project directory. Your session gets its own moon and private workspace.",
    newSession: "enabled",
    notice: false,
  },
  {
    name: "without saved projects",
    over: (({ projects: _, ...rest }) => ({ ...rest, sessions: [] }))(overview),
    heading: "Your next session starts here.",
    text: "Start from a project directory. Your session gets its own moon and private workspace.",
    newSession: "disabled",
    notice: true,
  },
  {
    name: "with the runtime unavailable",
    over: { ...overview, sessions: [], runtime: { ready: false, detail: "The moon image is missing." } },
    heading: "Your next session starts here.",
    text: "The moon image is missing.",
    newSession: "absent",
    notice: false,
  },
])("the welcome $name", async ({ over, heading, text, newSession, notice }) => {
  render(<AppShell controller={idleController(over as PlanetOverview)} />);
  await screen.findByText(over.runtime.ready ? "Zuzi runtime ready" : "Zuzi runtime unavailable", undefined, { timeout: 20_000 });
  expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(heading);
  expect(screen.getByText(text)).toBeDefined();
  expect(screen.getByText("◌").getAttribute("aria-hidden")).toBe("true");
  const buttons = screen.queryAllByRole("button", { name: "New session" });
  // The sidebar's icon button shares the name; the welcome's is the primary one.
  const primary = buttons.find((b) => b.classList.contains("v1-button-primary"));
  expect(primary === undefined ? "absent" : (primary as HTMLButtonElement).disabled ? "disabled" : "enabled").toBe(newSession);
  expect(screen.queryByText("Update the planet runtime to enable saved projects.") !== null).toBe(notice);
  expect(screen.getByText("Start a new session.")).toBeDefined();
});

test("the session's view renders again for a change it shows, not for one elsewhere in the shell", async () => {
  const controller = idleController(overview);
  const renderSession = vi.fn((context: SessionPanelContext) => <p>{context.connection}</p>);
  render(<AppShell controller={controller} renderSession={renderSession} />);
  await screen.findByText("Connected", undefined, { timeout: 20_000 });
  // No poll answers from here on: every change below is the test's.
  act(() => controller.stop());
  const calls = renderSession.mock.calls.length;
  act(() => {
    controller.store.setState({ actionError: "planet request failed: no route" });
    controller.store.setState((s) => ({ pollRun: s.pollRun + 1, selectedPlanetId: "planet-b" }));
  });
  expect(screen.getByText("planet request failed: no route")).toBeDefined();
  expect(renderSession).toHaveBeenCalledTimes(calls);

  act(() => controller.store.setState((s) => ({ sessionView: { ...s.sessionView!, synchronized: false } })));
  expect(screen.getByText("Reconnecting")).toBeDefined();
  expect(renderSession.mock.calls.length).toBeGreaterThan(calls);
});

test("a session view that fails shows its failure in the deck while the sidebar and header stay", async () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  const Broken = (): never => {
    throw new Error("cannot read the rows");
  };
  render(<AppShell controller={idleController(overview)} renderSession={() => <Broken />} />);
  await screen.findByText("The session logbook could not be shown.", undefined, { timeout: 20_000 });
  expect(screen.getByText("cannot read the rows")).toBeDefined();
  // (The virtual list draws no rows without layout; the sidebar is there.)
  expect(screen.getByRole("textbox", { name: "Search sessions" })).toBeDefined();
  expect(screen.getByRole("button", { name: "Waypoint" })).toBeDefined();
});

test("the review button stays disabled while a session action runs, even when another holder of the busy flag lets go, and its click then opens the review", async () => {
  let release = () => {};
  const post = vi.fn(
    (path: string) =>
      new Promise<unknown>((resolve) => {
        if (path.endsWith("/waypoints")) release = () => resolve({});
        else resolve({});
      }),
  );
  const plan = { id: "rev-1", origin: "/home/u/src/atlas", ready: true, changes: [] };
  const startReview = vi.fn(async () => plan);
  const controller = new ShellController({
    api: {
      overview: async () => overview,
      sessionState: async (_id: string, cursor: number) => incremental(cursor),
      review: async () => plan,
      startReview,
    },
    post,
  });
  render(<AppShell controller={controller} />);
  await screen.findByText("Connected", undefined, { timeout: 20_000 });
  const review = () => screen.getByRole("button", { name: "Review workspace" }) as HTMLButtonElement;
  await vi.waitFor(() => expect(review().disabled).toBe(false), { timeout: 20_000 });

  act(() => screen.getByRole("button", { name: "Waypoint" }).click());
  await vi.waitFor(() => expect(post).toHaveBeenCalledWith(expect.stringMatching(/\/waypoints$/), undefined));
  // A draft's creation ends meanwhile: the action still runs, so the button stays disabled.
  act(() => {
    controller.setBusy(true, "draft");
    controller.setBusy(false, "draft");
  });
  expect(review().disabled).toBe(true);

  act(() => release());
  await vi.waitFor(() => expect(review().disabled).toBe(false), { timeout: 20_000 });
  act(() => review().click());
  await vi.waitFor(() => expect(controller.store.getState().review).toEqual({ sessionId: overview.sessions[0]!.id, plan }));
  expect(startReview).toHaveBeenCalledOnce();
  controller.stop();
});
