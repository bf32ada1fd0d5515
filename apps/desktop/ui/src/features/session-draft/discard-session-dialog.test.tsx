import { cleanup, configure, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, expect, test, vi } from "vitest";
import { overviewSession } from "../../../test/unit/logbook-fixtures";
import { TooltipProvider } from "../../ui/button";
import { DiscardSessionDialog, type DiscardBody } from "./discard-session-dialog";

afterEach(cleanup);
configure({ asyncUtilTimeout: 20_000 });

const session = overviewSession({ title: "Atlas: add tests", ownerName: "Studio", origin: "/home/u/src/atlas", epoch: 4, generation: "gen-4" });

function show(discard: (id: string, body: DiscardBody) => Promise<void>) {
  const onClose = vi.fn();
  const onDiscarded = vi.fn(async () => {});
  const discardSession = vi.fn(discard);
  render(
    <TooltipProvider>
      <DiscardSessionDialog session={session} discardSession={discardSession} onClose={onClose} onDiscarded={onDiscarded} />
    </TooltipProvider>,
  );
  const field = screen.getByRole("textbox", { name: "Session name" });
  return { onClose, onDiscarded, discardSession, field };
}

test("the texts name the owner, the origin and the title to type; the field takes the focus", async () => {
  const { field } = show(async () => {});
  expect(screen.getByRole("dialog", { name: "Discard session permanently?" })).toBeTruthy();
  expect(
    screen.getByText(
      "This stops the moon on Studio and permanently deletes its workspace and logbook. Changes will not be returned to your project.",
    ),
  ).toBeTruthy();
  expect(screen.getByText("/home/u/src/atlas").parentElement?.textContent).toBe("Your original folder stays unchanged: /home/u/src/atlas");
  expect(screen.getByText("Atlas: add tests").parentElement?.textContent).toBe("Type Atlas: add tests to confirm. This cannot be undone.");
  await waitFor(() => expect(document.activeElement).toBe(field));
  expect(field.getAttribute("autocomplete")).toBe("off");
});

test.each([
  ["another letter case", "atlas: add tests"],
  ["a trailing blank", "Atlas: add tests "],
  ["a leading blank", " Atlas: add tests"],
  ["a part of it", "Atlas"],
])("%s keeps Discard permanently disabled", (_name, typed) => {
  const { field } = show(async () => {});
  fireEvent.change(field, { target: { value: typed } });
  expect(screen.getByRole("button", { name: "Discard permanently" })).toHaveProperty("disabled", true);
});

test("the exact title posts the typed text with the session's lease; the dialog cannot close meanwhile", async () => {
  let finish!: () => void;
  const { field, discardSession, onDiscarded, onClose } = show(() => new Promise<void>((resolve) => (finish = resolve)));
  fireEvent.change(field, { target: { value: "Atlas: add tests" } });
  fireEvent.click(screen.getByRole("button", { name: "Discard permanently" }));
  expect(discardSession).toHaveBeenCalledWith(session.id, { confirmation: "Atlas: add tests", epoch: 4, generation: "gen-4" });
  const busy = await screen.findByRole("button", { name: "Discarding…" });
  expect(busy).toHaveProperty("disabled", true);
  expect(screen.getByRole("button", { name: "Cancel" })).toHaveProperty("disabled", true);
  expect(screen.getByRole("button", { name: "Close discard session permanently?" })).toHaveProperty("disabled", true);
  fireEvent.keyDown(field, { key: "Escape" });
  expect(onClose).not.toHaveBeenCalled();
  finish();
  await waitFor(() => expect(onDiscarded).toHaveBeenCalledWith(session.id));
});

test("a failed discard keeps the dialog open with the error", async () => {
  const { field, onDiscarded } = show(async () => {
    throw new Error("planet request failed: confirmation does not match");
  });
  fireEvent.change(field, { target: { value: "Atlas: add tests" } });
  fireEvent.click(screen.getByRole("button", { name: "Discard permanently" }));
  expect((await screen.findByRole("alert")).textContent).toBe("planet request failed: confirmation does not match");
  expect(onDiscarded).not.toHaveBeenCalled();
  expect(screen.getByRole("button", { name: "Discard permanently" })).toHaveProperty("disabled", false);
});
