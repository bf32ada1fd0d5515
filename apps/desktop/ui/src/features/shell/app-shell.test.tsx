import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, expect, test } from "vitest";
import { answer, bodies, chain, overviewSession } from "../../../test/unit/logbook-fixtures";
import type { PlanetOverview } from "../../records/planet-records";
import { applyLogbookRecord } from "../../logbook/apply-record";
import type { SessionView } from "../../records/logbook-types";
import { AppShell } from "./app-shell";
import { ShellController } from "./shell-controller";

const records = chain([bodies.activated()]);
const state = applyLogbookRecord(null, records[0]!);

const overview: PlanetOverview = {
  self: { id: "planet-a", name: "Studio" },
  clientId: "desk-7f3",
  credentials: {},
  runtime: { ready: true, detail: "" },
  projects: [],
  sessions: [overviewSession()],
  planets: [],
};

afterEach(cleanup);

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
      sessionState: async () => answer(structuredClone(state), { after: 0, events: structuredClone(records) }),
    },
    post: async () => ({}),
  });
  render(<AppShell controller={controller} />);
  await screen.findByText("Connected", undefined, { timeout: 20_000 });
  fail = true;
  await act(async () => {
    await controller.reconnect();
  });
  expect(screen.getByRole("alert").textContent).toContain("planet request failed: planet is resting");
  expect(screen.getByRole("button", { name: "Reconnect" })).toBeDefined();
  expect(screen.getByText("Input paused")).toBeDefined();
});
