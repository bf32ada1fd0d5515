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

test("the page boots under its content security policy without a violation or console error", async () => {
  const { page } = app;
  const response = await page.goto(app.backend.url);
  assert.match(response.headers()["content-security-policy"], /script-src 'self'/);
  await page.getByRole("button", { name: /^Atlas: add tests Studio/ }).waitFor({ timeout: 20_000 });
  await page.locator('.v1-connection[data-connected="true"]').waitFor({ timeout: 20_000 });

  assert.equal(await page.title(), "Verdanook");
  assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
  // The launch token left the address bar for session storage.
  assert.equal(await page.evaluate(() => window.location.hash), "");
  assert.deepEqual(await app.violations(), []);
  assert.deepEqual(app.problems, []);

  // The policy is really enforced: an inline script is refused and reported.
  await page.evaluate(() => {
    const script = document.createElement("script");
    script.textContent = "window.__inlineRan = true;";
    document.body.append(script);
  });
  await page.waitForFunction(() => window.__cspViolations.length > 0, null, { timeout: 20_000 });
  assert.equal(await page.evaluate(() => window.__inlineRan), undefined);
});

test("a planet failure shows as text with Reconnect, and the next answer clears it", async () => {
  const { page, control } = app;
  await control("fault", { pathRegex: "^/overview$", kind: "error", message: "planet is resting", times: 1 });
  const notice = page.getByRole("alert").filter({ hasText: "planet request failed: planet is resting" });
  await notice.waitFor({ timeout: 20_000 });
  await notice.getByRole("button", { name: "Reconnect" }).waitFor();
  await notice.waitFor({ state: "detached", timeout: 20_000 });
});

test("a reload keeps working with the token kept for the tab", async () => {
  const { page } = app;
  await page.reload();
  await page.locator('.v1-connection[data-connected="true"]').waitFor({ timeout: 20_000 });
});
