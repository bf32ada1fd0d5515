import { cleanup, configure, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, test, vi } from "vitest";
import { overviewSession } from "../../../test/unit/logbook-fixtures";
import { planetOverview } from "../../../test/unit/overview-fixtures";
import { TooltipProvider } from "../../ui/button";
import { NetworkGroupPicker } from "./network-group-picker";

afterEach(cleanup);
configure({ asyncUtilTimeout: 20_000 });

const GROUP = "a1b2c3d4-1111-4111-8111-111111111111";
const overview = planetOverview({ sessions: [overviewSession({ networkGroup: GROUP })] });

function show(group: string, disabled = false) {
  const onSave = vi.fn();
  render(
    <TooltipProvider>
      <NetworkGroupPicker overview={overview} group={group} disabled={disabled} onSave={onSave} uuid={() => "f0e1d2c3-2222-4222-8222-222222222222"} />
    </TooltipProvider>,
  );
  return { onSave };
}

test("opening starts from the draft's group; a created group is a fresh id, offered at once and saved", async () => {
  const { onSave } = show(GROUP);
  fireEvent.click(screen.getByRole("button", { name: "Zuzi communication" }));
  const choice = (await screen.findByRole("combobox", { name: "Zuzi communication" })) as HTMLSelectElement;
  expect(choice.value).toBe(GROUP);
  expect([...choice.options].map((o) => o.text)).toEqual([
    "Isolated from other moons",
    "Session group a1b2c3d4",
    "Create a session group",
  ]);
  fireEvent.change(choice, { target: { value: choice.options[2]!.value } });
  expect(choice.value).toBe("f0e1d2c3-2222-4222-8222-222222222222");
  expect([...choice.options].map((o) => o.text)).toContain("Session group f0e1d2c3");
  fireEvent.click(screen.getByRole("button", { name: "Save communication settings" }));
  expect(onSave).toHaveBeenCalledWith("f0e1d2c3-2222-4222-8222-222222222222");
  expect(screen.queryByRole("combobox")).toBeNull();
});

test("isolation is the empty group; a disabled button does not open", async () => {
  const { onSave } = show("");
  fireEvent.click(screen.getByRole("button", { name: "Zuzi communication" }));
  const choice = (await screen.findByRole("combobox", { name: "Zuzi communication" })) as HTMLSelectElement;
  expect(choice.selectedOptions[0]!.text).toBe("Isolated from other moons");
  fireEvent.click(screen.getByRole("button", { name: "Save communication settings" }));
  expect(onSave).toHaveBeenCalledWith("");
  cleanup();
  show("", true);
  fireEvent.click(screen.getByRole("button", { name: "Zuzi communication" }));
  expect(screen.queryByRole("combobox")).toBeNull();
});
