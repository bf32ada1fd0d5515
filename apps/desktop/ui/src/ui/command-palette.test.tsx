import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, expect, test, vi } from "vitest";
import { giveVirtualListsRoom } from "../../test/unit/virtual-list-size";
import { TooltipProvider } from "./button";
import { CommandPalette } from "./command-palette";
import type { PaletteCommand } from "./palette-list";

afterEach(cleanup);

giveVirtualListsRoom();

function Harness({ commands, busy = false }: { commands: PaletteCommand[]; busy?: boolean }) {
  const [open, setOpen] = useState(true);
  return (
    <TooltipProvider>
      <p>{open ? "open" : "closed"}</p>
      <CommandPalette open={open} onOpenChange={setOpen} commands={commands} busy={busy} nextFrame={(run) => run()} />
    </TooltipProvider>
  );
}

const commandsWith = (run = vi.fn()) => [
  { id: "s1", label: "Atlas: add tests", detail: "/home/u/src/atlas · Studio · active", group: "Sessions", run: () => run("s1") },
  { id: "new-session", label: "New session", shortcut: "Ctrl N", run: () => run("new-session") },
  { id: "folder", label: "src", keepOpen: true, run: () => run("folder") },
];

const active = () => {
  const box = screen.getByRole("combobox", { name: "Find a command or session" });
  const id = box.getAttribute("aria-activedescendant");
  return id ? document.getElementById(id)?.textContent : undefined;
};

test("the search field is a combo box over the list whose active row is its active descendant; keys move and run it", async () => {
  const user = userEvent.setup();
  const run = vi.fn();
  render(<Harness commands={commandsWith(run)} />);
  const box = screen.getByRole("combobox", { name: "Find a command or session" });
  expect(document.activeElement).toBe(box);
  expect(box.getAttribute("aria-autocomplete")).toBe("list");
  expect(document.getElementById(box.getAttribute("aria-controls")!)?.getAttribute("role")).toBe("listbox");
  expect(screen.getAllByRole("option").map((o) => o.id === box.getAttribute("aria-activedescendant"))).toEqual([true, false, false]);
  // Sessions come last.
  expect(active()).toMatch(/^New session/);
  await user.keyboard("{ArrowUp}");
  expect(active()).toMatch(/^New session/);
  await user.keyboard("{ArrowDown}{ArrowDown}{ArrowDown}");
  expect(active()).toMatch(/^Atlas: add tests/);
  await user.keyboard("{Enter}");
  expect(run).toHaveBeenCalledWith("s1");
  expect(screen.getByText("closed")).toBeDefined();
});

test("typing resets the active row to the first; Enter on an empty list does nothing", async () => {
  const user = userEvent.setup();
  const run = vi.fn();
  render(<Harness commands={commandsWith(run)} />);
  await user.keyboard("{ArrowDown}");
  expect(active()).toBe("src");
  await user.keyboard("atlas");
  expect(active()).toMatch(/^Atlas/);
  await user.keyboard("zzz");
  expect(screen.queryAllByRole("option")).toEqual([]);
  expect(screen.getByRole("status").textContent).toBe("No matching sessions or actions.");
  await user.keyboard("{Enter}");
  expect(run).not.toHaveBeenCalled();
  expect(screen.getByText("open")).toBeDefined();
});

test("a row that keeps the dialog open leaves the dialog and its query in place", async () => {
  const user = userEvent.setup();
  const run = vi.fn();
  render(<Harness commands={commandsWith(run)} />);
  await user.keyboard("sr");
  await user.click(screen.getByRole("option", { name: "src" }));
  expect(run).toHaveBeenCalledWith("folder");
  expect(screen.getByText("open")).toBeDefined();
  expect((screen.getByRole("combobox") as HTMLInputElement).value).toBe("sr");
});

test("while busy nothing runs and the dialog stays", async () => {
  const user = userEvent.setup();
  const run = vi.fn();
  render(<Harness commands={commandsWith(run)} busy />);
  await user.click(screen.getByRole("option", { name: /New session/ }));
  await user.keyboard("{Escape}");
  expect(run).not.toHaveBeenCalled();
  expect(screen.getByText("open")).toBeDefined();
});
