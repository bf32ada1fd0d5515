import { describe, expect, test } from "vitest";
import type { InventoryRow, OverviewPlanet, PlanetResources } from "../../records/planet-records";
import {
  capacityText,
  countsText,
  filterInventory,
  gibText,
  inventoryDetail,
  inventoryEmptyText,
  inventoryKey,
  loadText,
  noResourcesText,
  planetLine,
} from "./planet-texts";

const planet = (patch: Partial<OverviewPlanet>): OverviewPlanet => ({
  id: "planet-a",
  name: "Studio",
  local: true,
  online: true,
  compatible: true,
  ...patch,
});

test.each([
  { bytes: 0, text: "0.0 GiB" },
  { bytes: 17179869184, text: "16.0 GiB" },
  { bytes: 1610612736, text: "1.5 GiB" },
  { bytes: 1073741823, text: "1.0 GiB" },
  { bytes: 214748364800, text: "200.0 GiB" },
])("$bytes bytes read $text", ({ bytes, text }) => {
  expect(gibText(bytes)).toBe(text);
});

test.each([
  { patch: {}, line: { role: "This planet", health: "Online", runtime: "Compatible runtime" } },
  { patch: { local: false, online: false, compatible: false }, line: { role: "Paired planet", health: "Unknown health", runtime: "Runtime unavailable" } },
])("planet line of $patch", ({ patch, line }) => {
  expect(planetLine(planet(patch))).toEqual(line);
});

describe("resources", () => {
  const admission = { memoryBytes: 1, diskBytes: 1 };
  test.each([
    { resources: { admission: { ...admission, canStartZuzi: true, reason: "ignored" } }, text: "Capacity available for another moon." },
    { resources: { admission: { ...admission, canStartZuzi: false, reason: "Not enough memory." } }, text: "Not enough memory." },
    { resources: { admission: { ...admission, canStartZuzi: false, reason: "" } }, text: "No capacity available." },
    { resources: { admission: { ...admission, canStartZuzi: false } }, text: "No capacity available." },
    { resources: {}, text: "No capacity available." },
  ] as { resources: PlanetResources; text: string }[])("capacity: $text", ({ resources, text }) => {
    expect(capacityText(resources)).toBe(text);
  });

  test("counts with the observation time of day, from epoch milliseconds or a date text", () => {
    const at = Date.UTC(2026, 11, 14, 5, 20, 0);
    const time = new Date(at).toLocaleTimeString();
    const reservations = { moons: 2, pendingMoons: 1 };
    expect(countsText({ reservations, observedAt: at })).toBe(`2 reserved · 1 pending · Observed ${time}`);
    expect(countsText({ reservations, observedAt: "2026-12-14T05:20:00Z" })).toBe(`2 reserved · 1 pending · Observed ${time}`);
    expect(countsText({ reservations, observedAt: "yesterday-ish" })).toBe("2 reserved · 1 pending · Observed yesterday-ish");
    expect(countsText({ reservations })).toBe("2 reserved · 1 pending");
  });

  test("load is the first average to one decimal", () => {
    expect(loadText({ cpu: { logical: 10, load: [1.42, 1.1, 0.9] } })).toBe("load 1.4");
    expect(loadText({ cpu: { logical: 10, load: [] } })).toBeUndefined();
  });

  test("without a report: unavailable while online, unreachable while offline", () => {
    expect(noResourcesText(planet({}))).toBe("Resource report unavailable.");
    expect(noResourcesText(planet({ online: false }))).toBe("This planet is unreachable. Its current capacity is unknown.");
  });
});

describe("inventory", () => {
  const rows: InventoryRow[] = [
    { sessionId: "s1", transactionId: "tx-1", title: "Atlas: add tests", phase: "active", state: "ready_for_handoff", health: "healthy" },
    { sessionId: "s1", title: "Atlas: add tests", phase: "active", state: "running", health: "healthy" },
    { sessionId: "s2", transactionId: "tx-9", title: "Orphaned moon", phase: "retained", state: "waiting_for_owner", health: "unhealthy" },
  ];

  test("rows are keyed by session and transaction, or owner", () => {
    expect(rows.map(inventoryKey)).toEqual(["s1:tx-1", "s1:owner", "s2:tx-9"]);
  });

  test.each([
    { search: "", titles: ["Atlas: add tests", "Atlas: add tests", "Orphaned moon"] },
    { search: "ORPHAN", titles: ["Orphaned moon"] },
    { search: "retained", titles: ["Orphaned moon"] },
    { search: "ready_for", titles: ["Atlas: add tests"] },
    // Title, phase and state are joined by blanks: a search may span them.
    { search: "tests active running", titles: ["Atlas: add tests"] },
    // Health is not searched, nor the state with blanks for "_".
    { search: "unhealthy", titles: [] },
    { search: "ready for", titles: [] },
  ])("search $search", ({ search, titles }) => {
    expect(filterInventory(rows, search).map((r) => r.title)).toEqual(titles);
  });

  test("the detail line: phase, state with blanks, and health (unknown while offline)", () => {
    expect(inventoryDetail(rows[0]!, true)).toBe("active · ready for handoff · healthy");
    expect(inventoryDetail(rows[2]!, false)).toBe("retained · waiting for owner · unknown health");
  });

  test.each([
    { inventory: rows, searching: true, text: "No matching moons." },
    { inventory: [], searching: false, text: "No retained moons." },
    { inventory: undefined, searching: false, text: "Zuzi inventory unavailable." },
  ])("empty text: $text", ({ inventory, searching, text }) => {
    expect(inventoryEmptyText(inventory, searching)).toBe(text);
  });
});
