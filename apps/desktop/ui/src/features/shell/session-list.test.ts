// @vitest-environment node
import { describe, expect, test } from "vitest";
import { overviewSession } from "../../../test/unit/logbook-fixtures";
import type { OverviewPlanet, OverviewSession, PlanetOverview } from "../../records/planet-records";
import {
  planetListItems,
  projectName,
  sessionDetail,
  sessionHint,
  sessionLabel,
  sessionListItems,
  sessionMenuItems,
  type SessionListItem,
} from "./session-list";

const s = (id: string, patch: Partial<OverviewSession> = {}) => overviewSession({ id, title: `Session ${id}`, ...patch });

const sessions = [
  s("a", { title: "Atlas: add tests" }),
  s("old1", { title: "Atlas: old refactor", phase: "archived" }),
  s("b", { title: "Borealis: docs", origin: "/home/u/src/borealis", ownerName: "Laptop", ownerId: "planet-b" }),
  s("old2", { title: "Borealis: spike", origin: "/home/u/src/borealis", phase: "archived" }),
];

/** The list as short text: ids, and "[n]" / "[n+]" for the archive row collapsed / expanded. */
const shape = (items: SessionListItem[]) =>
  items.map((item) => (item.kind === "archive" ? `[${item.count}${item.expanded ? "+" : ""}]` : item.session.id));

describe("sessionListItems", () => {
  test.each([
    { name: "archived sessions hide under a collapsed row", query: "", open: false, selected: "a", rows: ["a", "b", "[2]"] },
    { name: "the selected archived session stays visible", query: "", open: false, selected: "old2", rows: ["a", "b", "[2]", "old2"] },
    { name: "an open archive shows them all", query: "", open: true, selected: "a", rows: ["a", "b", "[2+]", "old1", "old2"] },
    { name: "searching expands the archive", query: "  SPIKE ", open: false, selected: "a", rows: ["[1+]", "old2"] },
    { name: "the owner's name matches", query: "laptop", open: false, selected: "a", rows: ["b"] },
    { name: "the project's name matches", query: "atlas", open: false, selected: "a", rows: ["a", "[1+]", "old1"] },
    { name: "the origin matches", query: "src/borealis", open: false, selected: "a", rows: ["b", "[1+]", "old2"] },
    { name: "without archived sessions there is no archive row", query: "docs", open: true, selected: "a", rows: ["b"] },
    { name: "nothing matches", query: "zzz", open: false, selected: "a", rows: [] },
  ])("$name", ({ query, open, selected, rows }) => {
    expect(shape(sessionListItems({ sessions, query, archiveOpen: open, selectedId: selected }))).toEqual(rows);
  });

  test("a project scope keeps only its own sessions", () => {
    const items = sessionListItems({ sessions, query: "", archiveOpen: true, scope: "planet-a:/home/u/src/borealis" });
    expect(shape(items)).toEqual(["b", "[1+]", "old2"]);
  });

  test("the project list's name wins, searched like the others", () => {
    const projects = [
      { id: "p", name: "Northern Lights", originPath: "/home/u/src/borealis", originPlanetId: "planet-a", defaultModel: null },
    ];
    expect(shape(sessionListItems({ sessions, projects, query: "northern", archiveOpen: false }))).toEqual(["b", "[1+]", "old2"]);
  });
});

test.each([
  { origin: "/home/u/src/atlas", name: "atlas" },
  { origin: "/home/u/src/atlas/", name: "atlas" },
  { origin: "/", name: "/" },
  { origin: "", name: "Choose project" },
])("a session in $origin belongs to project $name without a saved project", ({ origin, name }) => {
  expect(projectName({ originPlanetId: "planet-a", origin }, [])).toBe(name);
});

test.each([
  { health: "healthy", detail: "Laptop", label: "T Laptop · faulted · Healthy · atlas" },
  { health: "unknown", detail: "Laptop · Unknown health", label: "T Laptop · faulted · Unknown health · atlas" },
  { health: "degraded", detail: "Laptop · Unhealthy", label: "T Laptop · faulted · Unhealthy · atlas" },
])("a row's texts for health $health", ({ health, detail, label }) => {
  const session = overviewSession({ title: "T", ownerName: "Laptop", phase: "faulted", health });
  expect(sessionDetail(session)).toBe(detail);
  expect(sessionLabel(session, "atlas")).toBe(label);
  expect(sessionHint(session).split("\n")).toEqual(["T", "/home/u/src/atlas", label.slice(2, label.lastIndexOf(" · "))]);
});

describe("sessionMenuItems", () => {
  const overview = (projects: boolean): PlanetOverview => ({
    self: { id: "planet-a", name: "Studio" },
    clientId: "desk",
    credentials: {},
    runtime: { ready: true, detail: "" },
    ...(projects ? { projects: [] } : {}),
    sessions: [],
    planets: [],
  });
  const menu = (patch: Partial<OverviewSession>, projects = true) =>
    sessionMenuItems(overviewSession(patch), overview(projects)).map((i) => `${i.label}${i.enabled ? "" : " (off)"}`);

  test.each([
    { name: "an active local session", patch: {}, projects: true, items: ["New session in this project", "Return & review", "Project settings", "Discard session…"] },
    { name: "without saved projects", patch: {}, projects: false, items: ["Return & review", "Discard session…"] },
    { name: "a session of another origin", patch: { originPlanetId: "planet-b" }, projects: true, items: ["Discard session… (off)"] },
    { name: "a session with a review", patch: { reviewId: "rev-1" }, projects: false, items: ["Return & review", "Discard session… (off)"] },
    { name: "an archived session with a review", patch: { phase: "archived", reviewId: "rev-1" }, projects: false, items: ["Discard session…"] },
    { name: "a starting session", patch: { phase: "starting" }, projects: false, items: ["Discard session… (off)"] },
    { name: "a faulted session", patch: { phase: "faulted" }, projects: false, items: ["Discard session…"] },
  ])("$name", ({ patch, projects, items }) => {
    expect(menu(patch, projects)).toEqual(items);
  });
});

test("planets: local first, then online, then by name; the local one also matches 'this planet'", () => {
  const planet = (id: string, name: string, local: boolean, online: boolean): OverviewPlanet => ({
    id,
    name,
    local,
    online,
    compatible: true,
  });
  const planets = [planet("z", "Zeta", false, true), planet("o", "Alpha", false, false), planet("b", "Beta", false, true), planet("s", "Studio", true, true)];
  expect(planetListItems(planets, "").map((p) => `${p.planet.name}: ${p.status}`)).toEqual([
    "Studio: This planet",
    "Beta: Online",
    "Zeta: Online",
    "Alpha: Unknown health",
  ]);
  expect(planetListItems(planets, "THIS planet").map((p) => p.planet.id)).toEqual(["s"]);
  expect(planetListItems(planets, "a").map((p) => p.planet.id)).toEqual(["s", "b", "z", "o"]);
});
