import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, expect, test } from "vitest";
import { TooltipProvider } from "./button";
import { DialogFrame } from "./dialog-frame";

afterEach(cleanup);

function Harness({ busy }: { busy: boolean }) {
  const [open, setOpen] = useState(true);
  return (
    <TooltipProvider>
      <p>{open ? "open" : "closed"}</p>
      <DialogFrame open={open} onOpenChange={setOpen} title="Discard Session" busy={busy} description="Gone for good.">
        <input aria-label="Confirmation" />
      </DialogFrame>
    </TooltipProvider>
  );
}

test.each([
  { busy: false, closes: true },
  { busy: true, closes: false },
])("Escape and the close button close the dialog only while it is not busy (busy: $busy)", async ({ busy, closes }) => {
  const user = userEvent.setup();
  render(<Harness busy={busy} />);
  const dialog = screen.getByRole("dialog", { name: "Discard Session" });
  expect(dialog.getAttribute("aria-describedby")).toBeTruthy();
  const close = screen.getByRole("button", { name: "Close discard session" });
  expect((close as HTMLButtonElement).disabled).toBe(busy);

  await user.keyboard("{Escape}");
  expect(screen.getByText(closes ? "closed" : "open")).toBeDefined();
  if (!closes) {
    await user.click(close);
    expect(screen.getByText("open")).toBeDefined();
  }
});

test("a dialog without a visible header is still named by its title, has no close button, and closes by Escape", async () => {
  const user = userEvent.setup();
  function Bare() {
    const [open, setOpen] = useState(true);
    return (
      <TooltipProvider>
        <p>{open ? "open" : "closed"}</p>
        <DialogFrame open={open} onOpenChange={setOpen} title="Commands and sessions" headerHidden>
          <input aria-label="Search" />
        </DialogFrame>
      </TooltipProvider>
    );
  }
  render(<Bare />);
  const dialog = screen.getByRole("dialog", { name: "Commands and sessions" });
  expect(dialog.querySelector("header")).toBeNull();
  expect(screen.queryAllByRole("button")).toEqual([]);
  expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Search" }));
  await user.keyboard("{Escape}");
  expect(screen.getByText("closed")).toBeDefined();
});
