// The constellation view and enrollment in Chromium against the fake
// planet's "constellation" scenario: planets with and without resource
// reports, an offline planet with its last inventory, moon rows that lead
// back to their sessions, and enrollment by install command and by pasted
// public details, with what reached the planet read from its request log.
import assert from "node:assert/strict";
import { after, before, beforeEach, test } from "node:test";
import { issuedInvitations } from "../fake-planet/constellation.mjs";
import { keepScreenshot, seriousViolations } from "./artifacts.mjs";
import { afterDueTimers, requestsTo, startApp } from "./harness.mjs";

const WAIT = { timeout: 20_000 };
let app;

before(async () => {
  app = await startApp();
  await app.control("scenario", { name: "constellation" });
  await app.page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: app.backend.origin });
  await app.page.goto(app.backend.url);
  await app.page.locator('.v1-connection[data-connected="true"]').waitFor(WAIT);
  await app.page.getByRole("button", { name: /^Constellation/ }).click();
});
after(async () => {
  await app?.close();
});
beforeEach(async () => {
  // A test that failed with its dialog open leaves it to the next one closed.
  const dialog = app.page.getByRole("dialog");
  if (await dialog.count()) {
    await app.control("release");
    await app.page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", ...WAIT });
  }
  await app.control("clear-faults");
  await app.control("options", { invitationDays: 30 });
});

async function assertClean() {
  assert.deepEqual(await app.violations(), []);
  assert.deepEqual(app.problems, []);
}

const planetRow = (name) => app.page.locator(".v1-planet-row", { hasText: name });
const moonRows = () => app.page.locator(".v1-moon-row");
const deck = () => app.page.getByRole("region", { name: "Constellation" });

async function showPlanet(name) {
  await planetRow(name).click();
  await deck().getByRole("heading", { level: 1, name }).waitFor(WAIT);
}

test("this planet: its health, resources, and moons that lead back to their sessions", async () => {
  const { page } = app;
  await showPlanet("Studio");
  const view = deck();
  for (const text of ["Constellation", "This planet", "Online", "Compatible runtime", "Capacity available for another moon."]) {
    await view.getByText(text, { exact: true }).waitFor(WAIT);
  }
  const resources = view.getByRole("region", { name: "Resources" });
  assert.deepEqual(await resources.locator("dd").allInnerTexts(), ["16.0 GiB", "200.0 GiB", "10 cores load 1.4"]);
  assert.match(await resources.locator(".v1-resource-counts").innerText(), /^2 reserved · 1 pending · Observed \S/);

  const inventory = view.getByRole("region", { name: "Zuzi inventory" });
  assert.equal(await inventory.getByRole("heading", { name: /^Moons/ }).innerText(), "Moons 3");
  await moonRows().first().waitFor(WAIT);
  assert.deepEqual(await moonRows().locator(".v1-moon-detail").allInnerTexts(), [
    "active · ready for handoff · healthy",
    "active · running · healthy",
    "retained · waiting for owner · unhealthy",
  ]);
  // The orphaned moon's session is not in the overview: no way to view it.
  assert.deepEqual(
    await moonRows().evaluateAll((rows) => rows.map((r) => r.querySelector("button")?.textContent?.trim() ?? null)),
    ["View session", "View session", null],
  );
  assert.equal(await moonRows().nth(2).locator(".v1-health-dot").getAttribute("data-health"), "unhealthy");

  const search = inventory.getByRole("searchbox", { name: "Search moons" });
  await search.fill("WAITING");
  assert.deepEqual(await moonRows().locator(".v1-moon-title").allInnerTexts(), ["Orphaned moon"]);
  await search.fill("no such moon");
  await inventory.getByText("No matching moons.").waitFor(WAIT);
  await search.fill("");
  await keepScreenshot(page, "constellation-planet");
  assert.deepEqual(await seriousViolations(page), []);

  await moonRows().first().getByRole("button", { name: "View session" }).click();
  await page.locator(".v1-breadcrumb-title", { hasText: "Atlas: add tests" }).waitFor(WAIT);
  await page.getByRole("button", { name: /^Constellation/ }).click();
  await assertClean();
});

test("other planets: offline with its last inventory, out of capacity, and without a report", async () => {
  await showPlanet("Laptop");
  const view = deck();
  for (const text of [
    "Paired planet",
    "Unknown health",
    "This planet is unreachable. Its current capacity is unknown.",
    "Last reported inventory. Current health is unknown.",
  ]) {
    await view.getByText(text, { exact: true }).waitFor(WAIT);
  }
  assert.equal(await view.getByRole("region", { name: "Resources" }).count(), 0);
  assert.deepEqual(await moonRows().locator(".v1-moon-detail").allInnerTexts(), ["active · running · unknown health"]);
  assert.equal(await moonRows().first().locator(".v1-health-dot").getAttribute("data-health"), null);

  // The search starts empty on every planet.
  await view.getByRole("searchbox", { name: "Search moons" }).fill("borealis");
  await showPlanet("Rack");
  assert.equal(await view.getByRole("searchbox", { name: "Search moons" }).inputValue(), "");
  for (const text of ["Runtime unavailable", "Not enough memory for another moon.", "No retained moons."]) {
    await view.getByText(text, { exact: true }).waitFor(WAIT);
  }
  assert.match(await view.locator(".v1-resource-counts").innerText(), /^5 reserved · 2 pending · Observed /);

  await showPlanet("Spare");
  for (const text of ["Resource report unavailable.", "Zuzi inventory unavailable."]) {
    await view.getByText(text, { exact: true }).waitFor(WAIT);
  }
  assert.equal(await view.getByRole("heading", { name: /^Moons/ }).innerText(), "Moons");
  await assertClean();
});

test("an overview failure shows with Reconnect, which asks again", async () => {
  const { page } = app;
  await app.control("fault", { pathRegex: "^/overview$", kind: "error", message: "planet is resting", times: 1 });
  const alert = deck().getByRole("alert").filter({ hasText: "planet request failed: planet is resting" });
  await alert.waitFor(WAIT);
  await alert.getByRole("button", { name: "Reconnect" }).click();
  await alert.waitFor({ state: "detached", ...WAIT });
  await page.getByRole("heading", { level: 1, name: "Spare" }).waitFor(WAIT);
  await assertClean();
});

async function openEnrollment() {
  const { page } = app;
  await deck().getByRole("button", { name: "Enroll planet" }).click();
  const dialog = page.getByRole("dialog", { name: "Enroll a planet" });
  await dialog.waitFor(WAIT);
  const address = dialog.getByRole("textbox", { name: "This planet's reachable HTTPS address" });
  await page.waitForFunction(
    (el) => el.value === "https://studio.lan:7447",
    await address.elementHandle(),
    WAIT,
  );
  return { dialog, address };
}

const log = async (pattern) => requestsTo(await app.control("log"), pattern);

test("an install command: made for the address as typed, copied, replaced after revoking the old one, revoked", async () => {
  const { page } = app;
  await app.control("clear-log");
  const { dialog, address } = await openEnrollment();
  assert.equal(await address.evaluate((el) => el === document.activeElement), true);
  await address.fill("https://studio.lan:7447/");
  await dialog.getByRole("button", { name: "Create install command" }).click();
  const command = dialog.getByRole("textbox", { name: "Install and enroll command" });
  await command.waitFor(WAIT);
  const [first] = issuedInvitations(app.fake.planet);
  assert.equal(await command.inputValue(), `verdanook-install --enroll https://studio.lan:7447/ --token T0K3N-${first.id.slice(4)}`);
  assert.deepEqual((await log(/^\/invitations$/)).map((e) => e.body), [{ endpoint: "https://studio.lan:7447/" }]);
  // Thirty days ahead: beyond one timer's reach, whose delay would wrap to
  // none and fire at once. The expiry timer is armed before the command
  // shows, so it has had its chance once a timer set now has run.
  await afterDueTimers(page);
  const note = dialog.locator(".v1-field-note[data-expired]");
  assert.equal(await note.getAttribute("data-expired"), "false");
  assert.match(await note.innerText(), /^Single use\. Expires at .+\. Anyone with this command can enroll one machine\.$/);
  assert.equal(await address.isDisabled(), true);

  await dialog.getByRole("button", { name: "Copy install command" }).click();
  await dialog.getByRole("button", { name: "Command copied" }).waitFor(WAIT);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await command.inputValue());

  const firstCommand = await command.inputValue();
  await dialog.getByRole("button", { name: "Create another command" }).click();
  // The old command is forgotten before the new one arrives, in a new field.
  await page.waitForFunction(
    (before) => {
      const field = document.querySelector("textarea[aria-label='Install and enroll command']");
      return field !== null && field.value !== before;
    },
    firstCommand,
    WAIT,
  );
  const paths = (await log(/^\/invitations/)).map((e) => e.path);
  assert.deepEqual(paths, ["/invitations", `/invitations/${first.id}/revoke`, "/invitations"]);
  const issued = issuedInvitations(app.fake.planet);
  assert.deepEqual(issued.map((i) => i.revoked), [true, false]);
  assert.equal(await command.inputValue(), `verdanook-install --enroll https://studio.lan:7447/ --token T0K3N-${issued[1].id.slice(4)}`);

  // A revoke the planet refuses keeps the command and says why.
  await app.control("fault", { pathRegex: "/revoke$", kind: "error", message: "revoke refused", times: 1 });
  await dialog.getByRole("button", { name: "Revoke command" }).click();
  await dialog.getByRole("alert").filter({ hasText: "planet request failed: revoke refused" }).waitFor(WAIT);
  assert.equal(await command.inputValue(), `verdanook-install --enroll https://studio.lan:7447/ --token T0K3N-${issued[1].id.slice(4)}`);
  await dialog.getByRole("button", { name: "Revoke command" }).click();
  await command.waitFor({ state: "detached", ...WAIT });
  assert.equal(issuedInvitations(app.fake.planet)[1].revoked, true);
  assert.equal(await address.isDisabled(), false);

  // The command is never kept by the page.
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  assert.doesNotMatch(stored, /T0K3N/);
  await keepScreenshot(page, "enrollment-dialog");
  assert.deepEqual(await seriousViolations(page), []);
  await dialog.getByRole("button", { name: "Done" }).click();
  await dialog.waitFor({ state: "detached", ...WAIT });
  await assertClean();
});

test("an invitation that arrives expired cannot be copied; an address with a path makes no command", async () => {
  await app.control("options", { invitationDays: -1 });
  const { dialog, address } = await openEnrollment();
  await dialog.getByRole("button", { name: "Create install command" }).click();
  await dialog.getByText("This invitation expired. Create another command.").waitFor(WAIT);
  assert.equal(await dialog.getByRole("button", { name: "Copy install command" }).isDisabled(), true);
  await dialog.getByRole("button", { name: "Revoke command" }).click();
  await dialog.getByRole("textbox", { name: "Install and enroll command" }).waitFor({ state: "detached", ...WAIT });

  await dialog.getByText("Advanced: exchange public details manually").click();
  const details = dialog.getByRole("textbox", { name: "Public details to send" });
  for (const typed of ["https://studio.lan:7447/planet", "http://studio.lan:7447", "https://studio.lan:7447/?", "https://me@studio.lan"]) {
    await address.fill(typed);
    assert.equal(await details.inputValue(), "Enter a valid HTTPS address to export this planet.");
    assert.equal(await dialog.getByRole("button", { name: "Create install command" }).isDisabled(), true);
    assert.equal(await dialog.getByRole("button", { name: "Copy public details" }).isDisabled(), true);
  }
  await address.fill("https://studio.lan:443/");
  assert.deepEqual(JSON.parse(await details.inputValue()), {
    planetId: "planet-a",
    name: "Studio",
    endpoint: "https://studio.lan",
    fingerprint: "SHA256:4f:9a:11:c2",
    publicKey: "cHVibGljLWtleQ==",
  });
  assert.match(await details.inputValue(), /^\{\n {2}"planetId"/);
  await dialog.getByText("Certificate fingerprint SHA256:4f:9a:11:c2").waitFor(WAIT);
  await dialog.getByRole("button", { name: "Copy public details" }).click();
  await dialog.getByRole("button", { name: "Copied", exact: true }).waitFor(WAIT);
  assert.equal(await app.page.evaluate(() => navigator.clipboard.readText()), await details.inputValue());
  await app.page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached", ...WAIT });
  await assertClean();
});

test("enrolling by pasted details: text that is not JSON sends nothing; JSON is posted as parsed and the planet appears", async () => {
  const { page } = app;
  await app.control("clear-log");
  const { dialog } = await openEnrollment();
  await dialog.getByText("Advanced: exchange public details manually").click();
  const pasted = dialog.getByRole("textbox", { name: "Other planet's public details" });
  const enroll = dialog.getByRole("button", { name: "Enroll planet" });
  assert.equal(await enroll.isDisabled(), true);
  await pasted.fill("planet Harbor at https://harbor.lan:7447");
  await enroll.click();
  const parseFailure = await page.evaluate(() => {
    try {
      JSON.parse("planet Harbor at https://harbor.lan:7447");
    } catch (error) {
      return error.message;
    }
    return "";
  });
  await dialog.getByRole("alert").filter({ hasText: parseFailure }).waitFor(WAIT);
  assert.deepEqual(await log(/^\/peers$/), []);

  const details = { planetId: "planet-harbor", name: "Harbor", endpoint: "https://harbor.lan:7447", fingerprint: "SHA256:aa", extra: { nested: [1, null] } };
  await pasted.fill(JSON.stringify(details, null, 2));
  await enroll.click();
  await dialog.waitFor({ state: "detached", ...WAIT });
  assert.deepEqual((await log(/^\/peers$/)).map((e) => e.body), [details]);
  await planetRow("Harbor").waitFor(WAIT);
  await assertClean();
});

test("the dialog cannot close while enrolling; a refused enrollment keeps it open with its text", async () => {
  const { page } = app;
  await app.control("clear-log");
  let { dialog } = await openEnrollment();
  await dialog.getByText("Advanced: exchange public details manually").click();
  await dialog.getByRole("textbox", { name: "Other planet's public details" }).fill('{"endpoint":"https://pier.lan:7447","planetId":"planet-pier","name":"Pier"}');
  await app.control("fault", { pathRegex: "^/peers$", kind: "hang", times: 1 });
  await dialog.getByRole("button", { name: "Enroll planet" }).click();
  await dialog.getByRole("button", { name: "Enrolling…" }).waitFor(WAIT);
  await page.keyboard.press("Escape");
  await afterDueTimers(page);
  assert.equal(await dialog.isVisible(), true);
  assert.equal(await dialog.getByRole("button", { name: "Done" }).isDisabled(), true);
  assert.equal(await dialog.getByRole("button", { name: "Close enroll a planet" }).isDisabled(), true);
  // Released once the planet holds it: a release before it arrives would free nothing.
  await app.logged((e) => e.path === "/peers", "the held enrollment");
  await app.control("release");
  await dialog.waitFor({ state: "detached", ...WAIT });
  await planetRow("Pier").waitFor(WAIT);

  ({ dialog } = await openEnrollment());
  await dialog.getByText("Advanced: exchange public details manually").click();
  await dialog.getByRole("textbox", { name: "Other planet's public details" }).fill('{"endpoint":"https://quay.lan:7447"}');
  await app.control("fault", { pathRegex: "^/peers$", kind: "error", message: "peer refused", times: 1 });
  await dialog.getByRole("button", { name: "Enroll planet" }).click();
  await dialog.getByRole("alert").filter({ hasText: "planet request failed: peer refused" }).waitFor(WAIT);
  assert.equal(await dialog.getByRole("button", { name: "Enroll planet" }).isDisabled(), false);
  await dialog.getByRole("button", { name: "Done" }).click();
  await dialog.waitFor({ state: "detached", ...WAIT });
  await assertClean();
});
