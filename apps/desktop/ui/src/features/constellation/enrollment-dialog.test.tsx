import { StrictMode } from "react";
import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, expect, test, vi } from "vitest";
import { TooltipProvider } from "../../ui/button";
import { ENROLL_DESCRIPTION, EnrollmentDialog } from "./enrollment-dialog";

afterEach(cleanup);

const IDENTITY = { planetId: "planet-a", endpoint: "https://studio.lan:7447", fingerprint: "SHA256:4f:9a" };

function open(expiresIn = 3_600_000, strict = false) {
  const api = {
    identity: vi.fn(async () => IDENTITY),
    createInvitation: vi.fn(async (endpoint: string) => ({
      id: "inv-1",
      command: `verdanook-install --enroll ${endpoint} --token T`,
      expiresAt: Date.now() + expiresIn,
    })),
    revokeInvitation: vi.fn(async () => undefined),
    enrollPeer: vi.fn(async () => undefined),
  };
  const props = { api, copyText: vi.fn(async () => undefined), onClose: vi.fn(), onEnrolled: vi.fn() };
  const dialog = (
    <TooltipProvider>
      <EnrollmentDialog {...props} />
    </TooltipProvider>
  );
  render(strict ? <StrictMode>{dialog}</StrictMode> : dialog);
  return props;
}

const field = (name: string) => screen.getByRole("textbox", { name }) as HTMLInputElement | HTMLTextAreaElement;

test("layout: title, description, the address first focused and prefilled, the details exported", async () => {
  open();
  const dialog = screen.getByRole("dialog", { name: "Enroll a planet" });
  expect(dialog.textContent).toContain(ENROLL_DESCRIPTION);
  const address = field("This planet's reachable HTTPS address");
  expect(document.activeElement).toBe(address);
  expect(address.getAttribute("spellcheck")).toBe("false");
  await screen.findByDisplayValue("https://studio.lan:7447");
  expect(screen.getByText(/Certificate fingerprint/).textContent).toBe("Certificate fingerprint SHA256:4f:9a");
  expect(field("Public details to send").value).toContain('"endpoint": "https://studio.lan:7447"');
  expect((field("Other planet's public details") as HTMLTextAreaElement).placeholder).toBe("Paste the other planet's enrollment JSON");
  expect(dialog.querySelector("details")?.open).toBe(false);
});

test("an http address: no details and no command", async () => {
  const user = userEvent.setup();
  open();
  const address = field("This planet's reachable HTTPS address");
  await screen.findByDisplayValue("https://studio.lan:7447");
  await user.clear(address);
  await user.type(address, "http://studio.lan:7447");
  expect(field("Public details to send").value).toBe("Enter a valid HTTPS address to export this planet.");
  expect((screen.getByRole("button", { name: "Create install command" }) as HTMLButtonElement).disabled).toBe(true);
  expect((screen.getByRole("button", { name: "Copy public details" }) as HTMLButtonElement).disabled).toBe(true);
});

test("a command: shown with its expiry, copied, the address locked; Done refreshes and closes", async () => {
  const user = userEvent.setup();
  const props = open();
  await screen.findByDisplayValue("https://studio.lan:7447");
  await user.click(screen.getByRole("button", { name: "Create install command" }));
  const command = await screen.findByRole("textbox", { name: "Install and enroll command" });
  expect((command as HTMLTextAreaElement).value).toBe("verdanook-install --enroll https://studio.lan:7447 --token T");
  expect(command.getAttribute("rows")).toBe("4");
  expect(screen.getByText("Run this on the new planet")).toBeTruthy();
  expect(screen.getByText(/^Single use\. Expires at .+\. Anyone with this command can enroll one machine\.$/)).toBeTruthy();
  expect((field("This planet's reachable HTTPS address") as HTMLInputElement).disabled).toBe(true);
  await user.click(screen.getByRole("button", { name: "Copy install command" }));
  expect(props.copyText).toHaveBeenCalledWith("verdanook-install --enroll https://studio.lan:7447 --token T");
  expect(screen.getByRole("button", { name: "Command copied" })).toBeTruthy();
  expect(screen.getByRole("button", { name: "Create another command" })).toBeTruthy();
  await user.click(screen.getByRole("button", { name: "Done" }));
  expect(props.onEnrolled).toHaveBeenCalledTimes(1);
  expect(props.onClose).toHaveBeenCalledTimes(1);
});

test("an invitation already expired reads so and cannot be copied", async () => {
  const user = userEvent.setup();
  open(-60_000);
  await screen.findByDisplayValue("https://studio.lan:7447");
  await user.click(screen.getByRole("button", { name: "Create install command" }));
  await screen.findByText("This invitation expired. Create another command.");
  expect((screen.getByRole("button", { name: "Copy install command" }) as HTMLButtonElement).disabled).toBe(true);
});

test("pasted text that is not JSON shows the parse failure and sends nothing", async () => {
  const user = userEvent.setup();
  const props = open();
  await user.click(screen.getByText("Advanced: exchange public details manually"));
  const enroll = screen.getByRole("button", { name: "Enroll planet" }) as HTMLButtonElement;
  expect(enroll.disabled).toBe(true);
  await user.type(field("Other planet's public details"), "not json");
  await user.click(enroll);
  expect((await screen.findByRole("alert")).textContent).toMatch(/JSON/);
  expect(props.api.enrollPeer).not.toHaveBeenCalled();
  expect(props.onClose).not.toHaveBeenCalled();
});

test("under StrictMode's mount, unmount and mount again the dialog still takes its answers", async () => {
  const user = userEvent.setup();
  const props = open(3_600_000, true);
  await screen.findByDisplayValue("https://studio.lan:7447", undefined, { timeout: 20_000 });
  expect(screen.getByText(/Certificate fingerprint/).textContent).toBe("Certificate fingerprint SHA256:4f:9a");
  await user.click(screen.getByRole("button", { name: "Create install command" }));
  const command = await screen.findByRole("textbox", { name: "Install and enroll command" });
  expect((command as HTMLTextAreaElement).value).toBe("verdanook-install --enroll https://studio.lan:7447 --token T");
  expect(props.api.createInvitation).toHaveBeenCalledTimes(1);
});
