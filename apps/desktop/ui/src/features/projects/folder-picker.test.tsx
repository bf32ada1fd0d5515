import { act, cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, expect, test, vi } from "vitest";
import { giveVirtualListsRoom } from "../../../test/unit/virtual-list-size";
import type { DirectoryListing } from "../../records/planet-records";
import { TooltipProvider } from "../../ui/button";
import { FolderPicker } from "./folder-picker";

afterEach(cleanup);

giveVirtualListsRoom();

const listingOf = (path: string): DirectoryListing => ({
  path,
  parent: path === "/" ? null : path.replace(/\/[^/]*$/, "") || "/",
  entries: [
    { name: "Src", path: `${path}/Src` },
    { name: "notes", path: `${path}/notes` },
  ],
});

/** A listing call whose answers the test settles by folder. */
function listings() {
  const waiting = new Map<string, { resolve(l: DirectoryListing): void; reject(e: unknown): void }>();
  const listFolder = vi.fn(
    (folder: string) =>
      new Promise<DirectoryListing>((resolve, reject) => {
        waiting.set(folder, { resolve, reject });
      }),
  );
  const answer = async (folder: string, with_?: DirectoryListing | Error) => {
    const pending = waiting.get(folder)!;
    await act(async () => (with_ instanceof Error ? pending.reject(with_) : pending.resolve(with_ ?? listingOf(folder.replace(/^~$/, "/home/u")))));
  };
  return { listFolder, answer };
}

function renderPicker(initialPath: string, patch: Partial<Parameters<typeof FolderPicker>[0]> = {}) {
  const l = listings();
  const props = {
    initialPath,
    listFolder: l.listFolder,
    pick: vi.fn(async () => {}),
    openFolder: vi.fn(async () => null as string | null),
    onClose: vi.fn(),
    ...patch,
  };
  render(
    <TooltipProvider>
      <FolderPicker {...props} />
    </TooltipProvider>,
  );
  return { ...l, props, search: screen.getByRole("combobox", { name: "Project folder" }) as HTMLInputElement };
}

const labels = () => [...document.querySelectorAll(".v1-palette-label")].map((e) => e.textContent);

test("it lists the initial folder, with Use this folder and Parent folder while nothing is filtered", async () => {
  const { answer, search } = renderPicker("/home/u/src/");
  expect(search.value).toBe("/home/u/src/");
  expect(screen.getByRole("status").textContent).toBe("Loading folders…");
  await answer("/home/u/src");
  expect(labels()).toEqual(["Use this folder", "Parent folder", "Src", "notes"]);
});

test("a partial last component filters the listing; an answer of a folder left behind is dropped", async () => {
  const user = userEvent.setup();
  const { answer, search, listFolder } = renderPicker("/home/u");
  await user.clear(search);
  await user.type(search, "/srv/Sr");
  // The listing of "/home/u" comes after the query moved to "/srv": it counts for nothing.
  await answer("/home/u");
  expect(listFolder.mock.calls.map(([f]) => f)).toContain("/srv");
  expect(labels()).toEqual([]);
  await answer("/srv");
  expect(labels()).toEqual(["Src"]);
});

test("a failed listing shows its text and Folder unavailable.; another path can still be typed", async () => {
  const user = userEvent.setup();
  const { answer, search } = renderPicker("~");
  expect(search.value).toBe("~/");
  await answer("~", new Error("no such folder"));
  expect(screen.getByRole("status").textContent).toBe("Folder unavailable.");
  expect(screen.getByRole("alert").textContent).toBe("no such folder");
  await user.clear(search);
  await user.type(search, "/");
  await answer("/");
  expect(labels()).toEqual(["Use this folder", "Src", "notes"]);
});

test("picking closes the picker; a failed pick keeps it open with its text", async () => {
  const user = userEvent.setup();
  const pick = vi.fn().mockRejectedValueOnce(new Error("Update the planet runtime to enable saved projects.")).mockResolvedValue(undefined);
  const { answer, props } = renderPicker("/home/u", { pick });
  await answer("/home/u");
  // The row runs on the next animation frame.
  await user.keyboard("{Enter}");
  await vi.waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Update the planet runtime to enable saved projects."), { timeout: 20_000 });
  expect(pick).toHaveBeenLastCalledWith("/home/u");
  expect(props.onClose).not.toHaveBeenCalled();
  await user.keyboard("{Enter}");
  await vi.waitFor(() => expect(props.onClose).toHaveBeenCalledOnce(), { timeout: 20_000 });
});

test("Browse folders… opens the native dialog at the loaded folder; a chosen folder is picked, a cancel does nothing", async () => {
  const user = userEvent.setup();
  const openFolder = vi.fn().mockResolvedValueOnce(null).mockResolvedValueOnce("/chosen");
  const { answer, props } = renderPicker("/home/u/src", { openFolder });
  await user.click(screen.getByRole("button", { name: "Browse folders…" }));
  expect(openFolder).toHaveBeenLastCalledWith({ title: "Choose project folder", directory: true, multiple: false, defaultPath: "/home/u/src" });
  expect(props.pick).not.toHaveBeenCalled();
  await answer("/home/u/src");
  await user.click(screen.getByRole("button", { name: "Browse folders…" }));
  expect(props.pick).toHaveBeenCalledWith("/chosen");
  expect(props.onClose).toHaveBeenCalledOnce();
});

test("a home start gives the native dialog no default path", async () => {
  const user = userEvent.setup();
  const openFolder = vi.fn(async () => null);
  renderPicker("~", { openFolder });
  await user.click(screen.getByRole("button", { name: "Browse folders…" }));
  expect(openFolder).toHaveBeenCalledWith({ title: "Choose project folder", directory: true, multiple: false });
});
