#!/usr/bin/env node
// The page on big and deeply nested planet data, in Chromium against the
// loopback executable and the fake planet: for each assistant text of
// test/fake-planet/big-data.mjs (5 MB, 10,000 nested list levels, 5,000
// nested quote-list pairs, 10,000 nested quotes) and for a logbook of 50,000
// records, the longest main-thread task from the data's arrival until it is
// shown, the time until it is shown, and the time a sidebar click then takes
// to show the other session. A case not shown within --limit seconds is
// reported as such.
//
//   node bench/big-data.mjs [--limit 150]
// (VERDANOOK_DESKTOP_LOOPBACK picks the executable, as for the browser tests.)
import { SESSION_IDS } from "../test/fake-planet/fake-planet-server.mjs";
import { addAnsweredTurn, BIG_MARKDOWN, growLogbook } from "../test/fake-planet/big-data.mjs";
import { startApp } from "../test/browser/harness.mjs";
import { option } from "./bench-support.mjs";

const limitMs = Number(option("limit", "150")) * 1000;

const app = await startApp();
const { page } = app;
const ms = (value) => (value === undefined ? "not shown" : `${Math.round(value)} ms`);

/** Waits for `selector` (or an alert row) in the page; the milliseconds it took, or undefined past the limit. */
async function shownAfter(t0, locator) {
  try {
    await locator.first().waitFor({ timeout: limitMs });
    return Date.now() - t0;
  } catch {
    return undefined;
  }
}

const longest = () => page.evaluate(() => window.__longestTask);
const resetLongest = () => page.evaluate(() => (window.__longestTask = 0));
const sessionRow = (title) => page.getByRole("button", { name: new RegExp(`^${title} `) });
const header = (title) => page.locator("header").getByText(title, { exact: true });

try {
  await page.addInitScript(() => {
    window.__longestTask = 0;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longestTask = Math.max(window.__longestTask, e.duration);
    }).observe({ type: "longtask" });
  });
  // Answers of many megabytes as they are: the loopback's compressor would be measured instead.
  await page.route("**/__verdanook/invoke", (route) =>
    route.continue({ headers: { ...route.request().headers(), "accept-encoding": "identity" } }),
  );
  await app.control("auto-advance", { enabled: false });
  const remote = app.fake.planet.sessions.get(SESSION_IDS.remote).logbook;
  const atlas = app.fake.planet.sessions.get(SESSION_IDS.atlas).logbook;
  await page.goto(app.backend.url);
  await page.locator('.v1-connection[data-connected="true"]').waitFor({ timeout: 120_000 });
  console.log(`big data in ${await page.evaluate(() => navigator.userAgent.match(/Chrome\/[\d.]+/)?.[0])}; limit ${limitMs / 1000} s`);

  for (const [name, [word, text]] of Object.entries(BIG_MARKDOWN)) {
    await resetLongest();
    const t0 = Date.now();
    addAnsweredTurn(atlas, text, `Show ${name}`);
    const message = page.locator('.v1-message[data-role="assistant"]', { has: page.locator("strong", { hasText: word }) });
    const failed = page.locator('.v1-message[data-role="assistant"] [role="alert"]');
    const shown = await shownAfter(t0, message.or(failed));
    const c0 = Date.now();
    await sessionRow("Borealis: docs").click({ timeout: limitMs }).catch(() => {});
    const click = await shownAfter(c0, header("Borealis: docs"));
    console.log(`${name}: shown after ${ms(shown)}${(await failed.count()) > 0 ? " (as a failure)" : ""}; longest task ${ms(await longest())}; sidebar click ${ms(click)}`);
    await sessionRow("Atlas: add tests").click({ timeout: limitMs }).catch(() => {});
    await header("Atlas: add tests").waitFor({ timeout: limitMs }).catch(() => {});
  }

  growLogbook(remote, 50_001);
  await sessionRow("Atlas: add tests").click();
  await page.waitForTimeout(1000);
  await resetLongest();
  const t0 = Date.now();
  await sessionRow("Borealis: docs").click();
  const shown = await shownAfter(t0, page.getByRole("log", { name: "Session logbook" }).getByText("Turn 6249", { exact: true }));
  const task = await longest();
  const c0 = Date.now();
  await sessionRow("Atlas: add tests").click({ timeout: limitMs }).catch(() => {});
  const click = await shownAfter(c0, header("Atlas: add tests"));
  console.log(`logbook of ${remote.cursor} records, first full answer: newest row shown after ${ms(shown)}; longest task ${ms(task)}; sidebar click after it ${ms(click)}`);
} finally {
  await app.close();
}
