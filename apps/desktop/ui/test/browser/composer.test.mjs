import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { SESSION_IDS } from "../fake-planet/fake-planet-server.mjs";
import { startApp, waitUntil, watchPlanetRequests } from "./harness.mjs";

let app;
before(async () => {
  app = await startApp();
});
after(async () => {
  await app?.close();
});

const isInput = (request) => request.method === "POST" && /\/input$/.test(request.path);
const inputsOf = (log) => log.filter(isInput);
const acceptedIds = () =>
  app.fake.planet.sessions
    .get(SESSION_IDS.atlas)
    .logbook.records.filter((r) => r.body.type === "input_accepted")
    .map((r) => r.body.input.inputId);

test("an input is sent once, accepted, and leaves when the logbook lists it", async () => {
  const { page, control } = app;
  await page.goto(app.backend.url);
  await page.locator('.v1-connection[data-connected="true"]').waitFor({ timeout: 20_000 });
  const box = page.getByRole("textbox", { name: "Message the harness" });
  await box.fill("Add tests for the parser");
  const requests = watchPlanetRequests(page);
  await box.press("Enter");
  await page.locator(".v1-pending").waitFor({ timeout: 10_000 });
  await page.locator(".v1-pending").waitFor({ state: "detached", timeout: 20_000 });
  assert.equal((await requests.settle()).filter(isInput).length, 1, "the page sent the input more than once");
  assert.equal(await box.inputValue(), "");
  const sent = inputsOf(await control("log")).map((e) => e.body);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].text, "Add tests for the parser");
  assert.equal(sent[0].clientId, "desk-7f3");
  assert.ok(acceptedIds().includes(sent[0].inputId));
});

test("a reload while sending leaves the input uncertain; retry sends the same input id once", async () => {
  const { page, control } = app;
  await control("clear-log");
  await control("fault", { pathRegex: "/input$", kind: "hang", times: 1 });
  const box = page.getByRole("textbox", { name: "Message the harness" });
  await page.locator('.v1-connection[data-connected="true"]').waitFor({ timeout: 20_000 });
  await box.fill("Then update the docs");
  await box.press("Enter");
  await page.locator('.v1-pending[data-status="sending"]').waitFor({ timeout: 10_000 });
  // Reloaded while the planet holds the send: one still on its way could
  // arrive after the retry and be the one held.
  await app.logged(isInput, "the held input");

  await page.reload();
  const pending = page.locator('.v1-pending[data-status="uncertain"]');
  await pending.waitFor({ timeout: 20_000 });
  assert.match(await pending.textContent(), /Confirmation unavailable/);
  assert.match(await pending.textContent(), /Confirmation was interrupted\. Retry uses the same input ID\./);

  const retry = page.getByRole("button", { name: "Retry original input" });
  await page.waitForFunction(() => {
    const button = [...document.querySelectorAll("button")].find((b) => b.textContent === "Retry original input");
    return button && !button.disabled;
  }, null, { timeout: 20_000 });
  const requests = watchPlanetRequests(page);
  await retry.click();
  await page.locator(".v1-pending").waitFor({ state: "detached", timeout: 20_000 });
  assert.equal((await requests.settle()).filter(isInput).length, 1, "the retry was sent more than once");

  // The first, interrupted send is answered only now.
  await control("release");
  const sent = await waitUntil(async () => {
    const inputs = inputsOf(await control("log"));
    return inputs.length >= 2 && inputs.every((e) => e.t1 !== undefined) && inputs;
  }, "the planet to answer the interrupted input and its retry");
  assert.equal(sent.length, 2);
  assert.equal(sent[0].body.inputId, sent[1].body.inputId);
  assert.equal(acceptedIds().filter((id) => id === sent[0].body.inputId).length, 1);
  assert.deepEqual(app.problems, []);
});
