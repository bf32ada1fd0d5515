// @vitest-environment node
import { describe, expect, test } from "vitest";
import { headed, listHeight, movedActive, rowHeight, visibleCommands, type PaletteCommand } from "./palette-list";

const row = (id: string, patch: Partial<PaletteCommand> = {}): PaletteCommand => ({ id, label: id, run() {}, ...patch });

const commands = [
  row("s1", { label: "Atlas: add tests", detail: "/home/u/src/atlas · Studio · active", group: "Sessions" }),
  row("new-session", { label: "New session", shortcut: "Ctrl N" }),
  row("all", { label: "All projects", group: "Projects", showOnSearch: false }),
  row("s2", { label: "Zeta review", detail: "/srv/zeta · Laptop · archived", group: "Sessions" }),
  row("constellation", { label: "Open constellation" }),
  row("p1", { label: "Atlas app", detail: "/home/u/src/atlas", group: "Projects" }),
];

describe("visibleCommands", () => {
  test.each<[string, string, string[]]>([
    ["a blank query keeps every row, sessions last in their order", "  ", ["new-session", "all", "constellation", "p1", "s1", "s2"]],
    ["a query matching a session and an action lists the action first", "atlas", ["p1", "s1"]],
    ["the detail counts, ignoring case", "LAPTOP", ["s2"]],
    ["label and detail are joined by a blank", "tests /home", ["s1"]],
    ["a row hidden on search goes once something is typed", "all", []],
    ["the query is trimmed", "  new  ", ["new-session"]],
    ["nothing matches", "qqq", []],
  ])("%s", (_, query, ids) => {
    expect(visibleCommands(commands, query).map((c) => c.id)).toEqual(ids);
  });

  test("with filtering off every row stays, whatever the query", () => {
    expect(visibleCommands(commands, "zzz", false).map((c) => c.id)).toEqual(["new-session", "all", "constellation", "p1", "s1", "s2"]);
  });
});

describe("list geometry", () => {
  const rows = visibleCommands(commands, "");
  test("a heading above the first row and at each change of group (no group is Actions)", () => {
    expect(rows.map((_, i) => headed(rows, i))).toEqual([true, true, true, true, true, false]);
    expect(headed([row("a"), row("b", { group: "Actions" })], 1)).toBe(false);
  });
  test("rows are 48 px with a detail, 32 px without, 32 px more under a heading; the list at most 318 px", () => {
    expect(rows.map((_, i) => rowHeight(rows, i))).toEqual([64, 64, 64, 80, 80, 48]);
    expect(listHeight(rows)).toBe(318);
    expect(listHeight([row("a"), row("b")])).toBe(96);
    expect(listHeight([])).toBe(0);
  });
});

test.each([
  [0, 1, 3, 1],
  [2, 1, 3, 2],
  [0, -1, 3, 0],
  [1, -1, 3, 0],
  [-1, 1, 3, 0],
  [0, 1, 0, -1],
])("moving from %i by %i in %i rows gives %i", (active, step, count, expected) => {
  expect(movedActive(active, step, count)).toBe(expected);
});
