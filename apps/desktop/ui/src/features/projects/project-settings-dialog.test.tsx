import { act, cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, expect, test, vi } from "vitest";
import type { Project } from "../../records/planet-records";
import { TooltipProvider } from "../../ui/button";
import { ProjectSettingsDialog, type DefaultModelSlot } from "./project-settings-dialog";

afterEach(cleanup);

const atlas: Project = {
  id: "p-atlas",
  name: "atlas",
  originPath: "/home/u/src/atlas",
  originPlanetId: "planet-a",
  defaultModel: { provider: "openai", model: "m-large" },
};

function renderDialog(save = vi.fn(async () => {})) {
  const onClose = vi.fn();
  let slot: DefaultModelSlot | undefined;
  render(
    <TooltipProvider>
      <ProjectSettingsDialog
        project={atlas}
        planetName="Studio"
        save={save}
        onClose={onClose}
        renderModelPicker={(s) => {
          slot = s;
          return <span>picker: {s.value ? `${s.value.provider}/${s.value.model}` : "none"}</span>;
        }}
      />
    </TooltipProvider>,
  );
  return { save, onClose, slot: () => slot! };
}

test("the texts, the origin on this planet, and Save disabled while the name is blank", async () => {
  const user = userEvent.setup();
  renderDialog();
  screen.getByRole("dialog", { name: "Project settings" });
  screen.getByText("Defaults apply to new sessions. Existing sessions keep their settings.");
  expect(screen.getByText(/^Origin folder on Studio/).textContent).toBe("Origin folder on Studio /home/u/src/atlas");
  const name = screen.getByRole("textbox", { name: "Project name" }) as HTMLInputElement;
  expect(name.maxLength).toBe(120);
  await user.clear(name);
  await user.type(name, "   ");
  expect((screen.getByRole("button", { name: "Save project" }) as HTMLButtonElement).disabled).toBe(true);
});

test("a chosen model becomes the default; Clear default empties it; the name is sent as typed", async () => {
  const user = userEvent.setup();
  const { save, slot } = renderDialog();
  screen.getByText("picker: openai/m-large");
  await user.click(screen.getByRole("button", { name: "Clear default" }));
  screen.getByText("picker: none");
  expect(screen.queryByRole("button", { name: "Clear default" })).toBeNull();
  await user.click(screen.getByRole("button", { name: "Save project" }));
  expect(save).toHaveBeenLastCalledWith("p-atlas", "atlas", null);

  act(() => slot().onChoose({ provider: "anthropic", model: "c-large", apiKey: "sk-never" }));
  const name = screen.getByRole("textbox", { name: "Project name" });
  await user.clear(name);
  await user.type(name, " Atlas app ");
  await user.click(screen.getByRole("button", { name: "Save project" }));
  expect(save).toHaveBeenLastCalledWith("p-atlas", " Atlas app ", { provider: "anthropic", model: "c-large" });
});

test("while saving the dialog holds; a failure shows its text and the dialog stays", async () => {
  const user = userEvent.setup();
  let fail!: (e: unknown) => void;
  const save = vi.fn(() => new Promise<void>((_, reject) => (fail = reject)));
  const { onClose } = renderDialog(save);
  await user.click(screen.getByRole("button", { name: "Save project" }));
  const saving = screen.getByRole("button", { name: "Saving…" }) as HTMLButtonElement;
  expect(saving.disabled).toBe(true);
  await user.keyboard("{Escape}");
  expect(onClose).not.toHaveBeenCalled();
  await act(async () => fail(new Error("unknown project")));
  expect(screen.getByRole("alert").textContent).toBe("unknown project");
  expect(screen.getByRole("button", { name: "Save project" })).toBeDefined();
  expect(save).toHaveBeenCalledOnce();
});
