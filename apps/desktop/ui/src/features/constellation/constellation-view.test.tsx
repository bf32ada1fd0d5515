import { cleanup, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, test, vi } from "vitest";
import { planetOverview } from "../../../test/unit/overview-fixtures";
import type { OverviewPlanet } from "../../records/planet-records";
import { ConstellationView, type ConstellationViewProps } from "./constellation-view";

afterEach(cleanup);

const LOCAL: OverviewPlanet = {
  id: "planet-a",
  name: "Studio",
  local: true,
  online: true,
  compatible: true,
  resources: {
    admission: { memoryBytes: 17179869184, diskBytes: 214748364800, canStartZuzi: true },
    cpu: { logical: 10, load: [1.42, 1.1, 0.9] },
    reservations: { moons: 2, pendingMoons: 1 },
    observedAt: "2026-12-14T05:20:00Z",
  },
  inventory: [],
};

const overview = (planets: OverviewPlanet[]) => planetOverview({ sessions: [], planets });

function show(patch: Partial<ConstellationViewProps> = {}) {
  const props: ConstellationViewProps = {
    overview: overview([LOCAL]),
    planetId: "planet-a",
    selectSession: vi.fn(),
    openEnrollment: vi.fn(),
    refresh: vi.fn(),
    ...patch,
  };
  render(<ConstellationView {...props} />);
  return props;
}

describe("the planet's health and resources", () => {
  test("an online planet with a report", () => {
    show();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Studio");
    expect(screen.getByText("This planet")).toBeTruthy();
    expect(screen.getByText("Online")).toBeTruthy();
    expect(screen.getByText("Compatible runtime")).toBeTruthy();
    const resources = within(screen.getByRole("region", { name: "Resources" }));
    expect(resources.getByText("Memory available for moons").nextSibling?.textContent).toBe("16.0 GiB");
    expect(resources.getByText("Disk available for moons").nextSibling?.textContent).toBe("200.0 GiB");
    expect(resources.getByText("CPU").nextSibling?.textContent).toBe("10 cores load 1.4");
    expect(resources.getByText("Capacity available for another moon.")).toBeTruthy();
    const time = new Date("2026-12-14T05:20:00Z").toLocaleTimeString();
    expect(resources.getByText(`2 reserved · 1 pending · Observed ${time}`)).toBeTruthy();
    expect(screen.getByText("No retained moons.")).toBeTruthy();
  });

  test.each([
    {
      what: "offline with a last report",
      planet: { ...LOCAL, local: false, online: false, compatible: false, inventory: undefined },
      texts: ["Paired planet", "Unknown health", "Runtime unavailable", "This planet is unreachable. Its current capacity is unknown.", "Zuzi inventory unavailable."],
    },
    {
      what: "online without a report",
      planet: { ...LOCAL, resources: undefined },
      texts: ["Resource report unavailable.", "No retained moons."],
    },
  ])("$what: resources are not shown", ({ planet, texts }) => {
    show({ overview: overview([planet]) });
    expect(screen.queryByRole("region", { name: "Resources" })).toBeNull();
    for (const text of texts) expect(screen.getByText(text)).toBeTruthy();
  });

  test("an offline planet keeps its last inventory, marked as such", () => {
    const row = { sessionId: "s", title: "Moon", phase: "active", state: "running", health: "healthy" };
    show({ overview: overview([{ ...LOCAL, online: false, inventory: [row] }]) });
    expect(screen.getByText("Last reported inventory. Current health is unknown.")).toBeTruthy();
    expect(screen.getByRole("heading", { name: /^Moons/ }).textContent).toBe("Moons 1");
  });
});

test("without a planet: the prompt to select one, and the enroll button needs an overview", () => {
  show({ overview: undefined, planetId: undefined });
  expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Your planets");
  expect(screen.getByText("Select a planet")).toBeTruthy();
  expect(screen.getByText("Inspect its available resources and retained moons.")).toBeTruthy();
  expect((screen.getByRole("button", { name: "Enroll planet" }) as HTMLButtonElement).disabled).toBe(true);
});

test("the overview error with Reconnect, the runtime notice, and enrollment opening", async () => {
  const user = userEvent.setup();
  const props = show({ overviewError: "planet request failed: resting", runtimeNotice: "Update the planet runtime to enable saved projects." });
  expect(screen.getByRole("status").textContent).toBe("Update the planet runtime to enable saved projects.");
  const alert = screen.getByRole("alert");
  expect(alert.textContent).toContain("planet request failed: resting");
  await user.click(within(alert).getByRole("button", { name: "Reconnect" }));
  expect(props.refresh).toHaveBeenCalledTimes(1);
  await user.click(screen.getByRole("button", { name: "Enroll planet" }));
  expect(props.openEnrollment).toHaveBeenCalledTimes(1);
});

test("the moon search field", () => {
  show();
  const search = screen.getByRole("searchbox", { name: "Search moons" }) as HTMLInputElement;
  expect(search.placeholder).toBe("Search moons…");
  expect(search.value).toBe("");
});
