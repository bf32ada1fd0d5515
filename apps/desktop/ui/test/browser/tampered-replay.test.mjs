import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startApp } from "./harness.mjs";

let app;
before(async () => {
  app = await startApp();
});
after(async () => {
  await app?.close();
});

test("a tampered state leaves the view unsynchronized until a correct answer", async () => {
  const { page, control } = app;
  await page.goto(app.backend.url);
  const connection = page.locator(".v1-connection");
  await page.locator('.v1-connection[data-connected="true"]').waitFor({ timeout: 20_000 });

  // The served state differs from the replay of the served records.
  await control("fault", { pathRegex: "/state\\?after=", kind: "tamper", times: 3 });
  await page.locator('.v1-connection[data-synchronized="false"]').waitFor({ timeout: 20_000 });
  assert.equal(await connection.textContent(), "Reconnecting");

  // Once the fault is used up, the next correct answer restores the view.
  await page.locator('.v1-connection[data-connected="true"]').waitFor({ timeout: 20_000 });
  assert.equal(await connection.textContent(), "Connected");
  const log = await control("log");
  assert.ok(log.filter((e) => /\/state\?after=/.test(e.path)).length >= 4);
  assert.deepEqual(await app.violations(), []);
  assert.deepEqual(app.problems, []);
});
