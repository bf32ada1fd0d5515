// Big and deeply nested data from the planet, in Chromium: every assistant
// text shows something (its Markdown up to the limits, the rest as plain
// text) and the page goes on answering; a logbook of 50,000 records opens at
// its newest row; an overview that repeats a session id is refused, and the
// clean one after it leaves no row behind. Nothing here is timed: how long
// the page's tasks take is the logbook benchmark's figure.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { SESSION_IDS } from "../fake-planet/fake-planet-server.mjs";
import { addAnsweredTurn, BIG_MARKDOWN, growLogbook } from "../fake-planet/big-data.mjs";
import { startApp } from "./harness.mjs";

const WAIT = { timeout: 120_000 };
let app;

const atlas = () => app.fake.planet.sessions.get(SESSION_IDS.atlas);
const remote = () => app.fake.planet.sessions.get(SESSION_IDS.remote);

before(async () => {
  app = await startApp();
  await app.control("auto-advance", { enabled: false });
  // Answers of many megabytes: ask the loopback executable for them as they are (its compressor is slow).
  await app.page.route("**/__verdanook/invoke", (route) =>
    route.continue({ headers: { ...route.request().headers(), "accept-encoding": "identity" } }),
  );
  growLogbook(remote().logbook, 50_001);
  await app.page.goto(app.backend.url);
  await app.page.locator('.v1-connection[data-connected="true"]').waitFor(WAIT);
});
after(async () => {
  await app?.close();
});

/** The sidebar row of a session, by its title. */
const sessionRow = (title) => app.page.getByRole("button", { name: new RegExp(`^${title} `) });

for (const [name, [word, text]] of Object.entries(BIG_MARKDOWN)) {
  test(`${name}: the message shows its Markdown and the rest as plain text`, async () => {
    const { page } = app;
    addAnsweredTurn(atlas().logbook, text, `Show ${name}`);
    const message = page.locator('.v1-message[data-role="assistant"]', { has: page.locator("strong", { hasText: word }) });
    await message.locator('.v1-markdown[data-parsed="true"]').waitFor(WAIT);
    const shown = await message.evaluate((m) => ({
      strong: m.querySelector(".v1-markdown strong")?.textContent,
      plain: m.querySelector(".v1-md-plain")?.textContent ?? "",
      alert: m.querySelector('[role="alert"]')?.textContent,
    }));
    assert.equal(shown.strong, word);
    assert.equal(shown.alert, undefined);
    // The plain part is the text from where the Markdown stopped to its end.
    assert.ok(shown.plain.length > 0 && text.endsWith(shown.plain), `plain part of ${shown.plain.length} characters`);
    assert.ok(text.length - shown.plain.length < 110_000);

    // The page still answers: another session opens, and this one again.
    await sessionRow("Borealis: docs").click();
    await page.getByRole("log", { name: "Session logbook" }).getByText("Turn 6249", { exact: true }).waitFor(WAIT);
    await sessionRow("Atlas: add tests").click();
    await message.locator('.v1-markdown[data-parsed="true"]').waitFor(WAIT);
  });
}

test("a logbook of 50,000 records opens at its newest row, synchronized", async () => {
  const { page } = app;
  await sessionRow("Borealis: docs").click();
  const log = page.getByRole("log", { name: "Session logbook" });
  await log.getByText("Turn 6249", { exact: true }).waitFor(WAIT);
  assert.equal(remote().logbook.cursor, 50_001);
  // Synchronized: the status line no longer reads Reconnecting.
  await page.locator(".v1-connection", { hasText: "Read only, another desktop controls this session" }).waitFor(WAIT);
  await sessionRow("Atlas: add tests").click();
  await page.locator('.v1-connection[data-connected="true"]').waitFor(WAIT);
});

test("an overview that repeats a session id is refused, and no row of it stays", async () => {
  const { page } = app;
  const planet = app.fake.planet;
  const clean = planet.overview.bind(planet);
  planet.overview = () => {
    const o = clean();
    o.sessions.splice(1, 0, { ...o.sessions[0], title: "Ghost of atlas" });
    return o;
  };
  try {
    await page.getByText(/The planet sent a malformed answer \(overview\.sessions\[1\]\.id repeats an earlier id\)/).waitFor(WAIT);
    assert.equal(await page.getByText("Ghost of atlas").count(), 0);
  } finally {
    planet.overview = clean;
  }
  await page.getByRole("button", { name: "Reconnect" }).click();
  await page.getByText(/malformed answer/).waitFor({ state: "detached", ...WAIT });
  const rows = await page.locator(".v1-sidebar-rows > li").evaluateAll((items) => items.map((li) => li.textContent));
  assert.equal(rows.filter((t) => t.includes("Ghost of atlas")).length, 0);
  assert.equal(rows.filter((t) => t.includes("Atlas: add tests")).length, 1);
  assert.deepEqual(app.problems, []);
  assert.deepEqual(await app.violations(), []);
});
