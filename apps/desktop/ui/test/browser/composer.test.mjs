import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { SESSION_IDS } from "../fake-planet/fake-planet-server.mjs";
import { startApp } from "./harness.mjs";

let app;
before(async () => {
  app = await startApp();
});
after(async () => {
  await app?.close();
});

const inputsOf = (log) => log.filter((e) => e.method === "POST" && /\/input$/.test(e.path)).map((e) => e.body);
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
  await box.press("Enter");
  await page.locator(".v1-pending").waitFor({ timeout: 10_000 });
  await page.locator(".v1-pending").waitFor({ state: "detached", timeout: 20_000 });
  assert.equal(await box.inputValue(), "");
  const sent = inputsOf(await control("log"));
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
  await retry.click();
  await page.locator(".v1-pending").waitFor({ state: "detached", timeout: 20_000 });

  // The first, interrupted send reaches the planet only now.
  await control("release");
  const deadline = Date.now() + 30_000;
  while (Date.now() < deadline && inputsOf(await control("log")).filter((b) => b).length < 2) await page.waitForTimeout(250);
  const sent = inputsOf(await control("log"));
  assert.equal(sent.length, 2);
  assert.equal(sent[0].inputId, sent[1].inputId);
  assert.equal(acceptedIds().filter((id) => id === sent[0].inputId).length, 1);
  assert.deepEqual(app.problems, []);
});
