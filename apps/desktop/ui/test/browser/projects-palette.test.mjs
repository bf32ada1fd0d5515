// Projects, the folder picker, the command palette and the shortcuts,
// driven from the keyboard where the user would, against the fake planet.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { isDeepStrictEqual } from "node:util";
import { keepScreenshot, seriousViolations } from "./artifacts.mjs";
import { afterDueTimers, requestsTo, startApp, waitUntil, watchPlanetRequests } from "./harness.mjs";

const WAIT = { timeout: 20_000 };
const BROWSED = "/home/u/src/zeta";
let app;

before(async () => {
  app = await startApp({ env: { VERDANOOK_TEST_DIALOG: BROWSED } });
  await app.page.goto(app.backend.url);
  await app.page.locator('.v1-connection[data-connected="true"]').waitFor(WAIT);
  // Runs after the page's own key handler: tells whether it suppressed the key.
  await app.page.evaluate(() => {
    window.addEventListener("keydown", (event) => {
      window.__lastKeyPrevented = event.defaultPrevented;
    });
  });
});
after(async () => {
  await app?.close();
});

async function assertClean() {
  assert.deepEqual(await app.violations(), []);
  assert.deepEqual(app.problems, []);
}

const stored = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? "null"), key);
const newDraftOrigins = async (page) =>
  Object.values((await stored(page, "verdanook:composer:v1"))?.newSessions ?? {}).map((d) => d.origin).sort();
const dialog = (page, name) => page.getByRole("dialog", { name });
const activeRow = (page) =>
  page.evaluate(() => {
    const box = document.querySelector("[role='combobox']");
    const id = box?.getAttribute("aria-activedescendant");
    return id ? document.getElementById(id)?.querySelector(".v1-palette-label")?.textContent : undefined;
  });
const lastKeyPrevented = (page) => page.evaluate(() => window.__lastKeyPrevented);

/** Waits until `read` gives `expected` (deep equality). */
async function until(read, expected) {
  let value;
  await waitUntil(
    async () => isDeepStrictEqual((value = await read()), expected),
    () => `${JSON.stringify(expected)} (still ${JSON.stringify(value)})`,
    WAIT.timeout,
  );
}

const postsTo = (made, pattern) => made.filter((r) => r.method === "POST" && pattern.test(r.path));

test("the planet's projects are kept in local storage under this planet", async () => {
  const { page } = app;
  await until(async () => (await stored(page, "verdanook:projects:v1"))?.planetId, "planet-a");
  const store = await stored(page, "verdanook:projects:v1");
  assert.deepEqual(store.projects.map((p) => p.originPath), ["/home/u/src/atlas"]);
});

test("a project added through the folder picker, from the keyboard", async () => {
  const { page, control } = app;
  await page.getByRole("button", { name: "Add project" }).click();
  const picker = dialog(page, "Add project");
  await picker.waitFor(WAIT);
  const search = picker.getByRole("combobox", { name: "Project folder" });
  // It starts in the shown session's folder.
  assert.equal(await search.inputValue(), "/home/u/src/atlas/");
  await picker.getByRole("option", { name: /Use this folder/ }).waitFor(WAIT);

  // "~" lists the home folder; a partial last component filters it, without "Use this folder".
  await search.fill("~");
  await picker.getByRole("option", { name: /Parent folder/ }).waitFor(WAIT);
  await search.fill("~/NO");
  await until(() => picker.getByRole("option").allTextContents(), ["notes/home/u/notes"]);
  await search.press("Enter");
  await until(() => search.inputValue(), "/home/u/notes/");
  await until(() => activeRow(page), "Use this folder");
  const requests = watchPlanetRequests(page);
  await search.press("Enter");
  await picker.waitFor({ state: "detached", ...WAIT });

  assert.equal(postsTo(await requests.settle(), /^\/projects$/).length, 1, "the page registered the folder more than once");
  const posted = requestsTo(await control("log"), /^\/projects$/).map((r) => r.body.originPath);
  assert.deepEqual(posted, ["/home/u/notes"]);
  await until(() => newDraftOrigins(page), ["/home/u/notes"]);
  await until(async () => (await stored(page, "verdanook:projects:v1")).projects.map((p) => p.originPath), [
    "/home/u/src/atlas",
    "/home/u/notes",
  ]);
  // The composer was asked to take the focus.
  await assertClean();
});

test("Browse folders… picks the folder the native dialog returns", async () => {
  const { page, control } = app;
  await page.getByRole("button", { name: "Add project" }).click();
  const picker = dialog(page, "Add project");
  await picker.waitFor(WAIT);
  const requests = watchPlanetRequests(page);
  await picker.getByRole("button", { name: "Browse folders…" }).click();
  await picker.waitFor({ state: "detached", ...WAIT });
  assert.equal(postsTo(await requests.settle(), /^\/projects$/).length, 1, "the page registered the folder more than once");
  const posted = requestsTo(await control("log"), /^\/projects$/).map((r) => r.body.originPath);
  assert.deepEqual(posted, ["/home/u/notes", BROWSED]);
  await until(() => newDraftOrigins(page), ["/home/u/notes", BROWSED]);
});

test("the project chooser lists every project, hides All projects on search and narrows the sidebar", async () => {
  const { page } = app;
  await page.getByRole("button", { name: /^Choose project view/ }).click();
  const chooser = dialog(page, "Projects");
  await chooser.waitFor(WAIT);
  const labels = () => chooser.locator(".v1-palette-label").allTextContents();
  await until(labels, ["All projects", "atlas", "borealis", "notes", "zeta", "Add project…"]);
  const search = chooser.getByRole("combobox", { name: "Search projects" });
  await search.fill("bor");
  await until(labels, ["borealis"]);
  await search.press("Enter");
  await chooser.waitFor({ state: "detached", ...WAIT });
  await until(() => page.locator(".v1-project-filter-name").textContent(), "borealis");
  await until(() => page.locator(".v1-sidebar-rows .v1-session-title").allTextContents(), ["Borealis: docs"]);
  await keepScreenshot(page, "project-scope");

  await page.getByRole("button", { name: /^Choose project view/ }).click();
  await dialog(page, "Projects").waitFor(WAIT);
  assert.equal(await activeRow(page), "All projects");
  await page.keyboard.press("Enter");
  await until(() => page.locator(".v1-project-filter-name").textContent(), "All projects");
  await until(async () => (await page.locator(".v1-sidebar-rows .v1-session-title").allTextContents()).length, 2);
  await assertClean();
});

test("a session and a command reached from the palette with the keyboard only", async () => {
  const { page } = app;
  await page.keyboard.press("Control+k");
  assert.equal(await lastKeyPrevented(page), true);
  const palette = dialog(page, "Commands and sessions");
  await palette.waitFor(WAIT);
  const search = palette.getByRole("combobox", { name: "Find a command or session" });
  assert.equal(await search.evaluate((e) => e === document.activeElement), true);
  // A command's shortcut reads as this platform's.
  await palette.getByRole("option", { name: /^New session.*Ctrl N/ }).waitFor(WAIT);
  await keepScreenshot(page, "command-palette");
  assert.deepEqual(await seriousViolations(page), []);

  // A query matching a session and an action lists the action first.
  await page.keyboard.type("borealis");
  await until(() => palette.locator(".v1-palette-label").allTextContents(), ["Borealis: docs"]);
  await page.keyboard.press("Enter");
  await palette.waitFor({ state: "detached", ...WAIT });
  await page.locator(".v1-breadcrumb-title", { hasText: "Borealis: docs" }).waitFor(WAIT);
  // A session opened is remembered as its project's last one.
  const remembered = await stored(page, "verdanook:projects:v1");
  assert.equal(remembered.lastProject, "planet-b:/home/u/src/borealis");
  assert.equal(typeof remembered.lastSessions["planet-b:/home/u/src/borealis"], "string");

  await page.keyboard.press("Control+k");
  await palette.waitFor(WAIT);
  await page.keyboard.type("constellation");
  await until(() => activeRow(page), "Open constellation");
  // With the palette open, the palette's shortcut does nothing more.
  await page.keyboard.press("Control+k");
  assert.equal(await lastKeyPrevented(page), false);
  await afterDueTimers(page);
  assert.equal(await page.getByRole("dialog").count(), 1);
  await page.keyboard.press("Enter");
  await page.getByRole("region", { name: "Constellation" }).waitFor(WAIT);

  await page.keyboard.press("Control+k");
  await palette.waitFor(WAIT);
  await page.keyboard.type("back to");
  await page.keyboard.press("Enter");
  await page.locator(".v1-breadcrumb-title").waitFor(WAIT);
  await page.keyboard.press("Control+k");
  await palette.waitFor(WAIT);
  await page.keyboard.press("Escape");
  await palette.waitFor({ state: "detached", ...WAIT });
  await assertClean();
});

test("every shortcut: new session with and without the chooser, focus composer", async () => {
  const { page } = app;
  const atlasRow = page.getByRole("button", { name: /^Atlas: add tests / });
  await atlasRow.click();
  await page.locator('.v1-connection[data-connected="true"]').waitFor(WAIT);

  // Control Shift L: the composer takes the focus.
  await page.locator(".v1-breadcrumb-title").click();
  await page.keyboard.press("Control+Shift+L");
  assert.equal(await lastKeyPrevented(page), true);
  await until(() => page.evaluate(() => document.activeElement?.tagName), "TEXTAREA");

  // With more than one project on this planet, Control N opens the chooser for a new session.
  await page.locator(".v1-breadcrumb-title").click();
  await page.keyboard.press("Control+n");
  assert.equal(await lastKeyPrevented(page), true);
  const chooser = dialog(page, "New session in…");
  await chooser.waitFor(WAIT);
  await until(() => chooser.locator(".v1-palette-label").allTextContents(), ["atlas", "notes", "zeta", "Add project…"]);
  await page.keyboard.press("Escape");
  await chooser.waitFor({ state: "detached", ...WAIT });

  // Control Shift N skips the chooser: a draft in the shown session's folder.
  await page.locator(".v1-breadcrumb-title").click();
  await page.keyboard.press("Control+Shift+N");
  assert.equal(await lastKeyPrevented(page), true);
  await until(() => newDraftOrigins(page), ["/home/u/notes", "/home/u/src/atlas", BROWSED]);
  await afterDueTimers(page);
  assert.equal(await page.getByRole("dialog").count(), 0);

  // A key with Alt is no shortcut.
  await page.keyboard.press("Control+Alt+k");
  assert.equal(await lastKeyPrevented(page), false);
  await afterDueTimers(page);
  assert.equal(await page.getByRole("dialog").count(), 0);
  await assertClean();
});

test("project settings: rename a project and see the name in the sidebar", async () => {
  const { page, control } = app;
  await page.keyboard.press("Control+k");
  const palette = dialog(page, "Commands and sessions");
  await palette.waitFor(WAIT);
  await page.keyboard.type("Atlas: add");
  await page.keyboard.press("Enter");
  await page.locator(".v1-breadcrumb-title", { hasText: "Atlas: add tests" }).waitFor(WAIT);
  await page.keyboard.press("Control+k");
  await palette.waitFor(WAIT);
  await page.keyboard.type("project settings");
  await page.keyboard.press("Enter");
  const settings = dialog(page, "Project settings");
  await settings.waitFor(WAIT);
  await settings.getByText("Defaults apply to new sessions. Existing sessions keep their settings.").waitFor(WAIT);
  const name = settings.getByRole("textbox", { name: "Project name" });
  await name.fill("");
  assert.equal(await settings.getByRole("button", { name: "Save project" }).isDisabled(), true);
  await name.fill("Atlas app");
  const requests = watchPlanetRequests(page);
  await settings.getByRole("button", { name: "Save project" }).click();
  await settings.waitFor({ state: "detached", ...WAIT });
  assert.equal(postsTo(await requests.settle(), /^\/projects\/prj-atlas$/).length, 1, "the page saved the project more than once");
  const saved = requestsTo(await control("log"), /^\/projects\/prj-atlas$/).map((r) => r.body);
  assert.deepEqual(saved, [{ name: "Atlas app", defaultModel: null }]);
  await until(() => page.locator(".v1-breadcrumb-project").first().textContent(), "Atlas app");
  await assertClean();
});

test("the palette, the project chooser and the folder picker hang from the top on the window surface, without a header", async () => {
  const { page } = app;
  const opens = [
    ["Commands and sessions", () => page.keyboard.press("Control+k")],
    ["Projects", () => page.getByRole("button", { name: /^Choose project view/ }).click()],
    ["Add project", () => page.getByRole("button", { name: "Add project" }).click()],
  ];
  // max(24px, 10 % of the height) from the top, min(576px, 100 %) wide, at most min(420px, 80 % of the height) tall.
  const windows = [
    { viewport: { width: 1280, height: 820 }, top: 82, left: 352, width: 576, maxHeight: 420 },
    { viewport: { width: 520, height: 200 }, top: 24, left: 0, width: 520, maxHeight: 160 },
  ];
  const shape = (frame) =>
    frame.evaluate(async (element) => {
      await Promise.all(element.getAnimations({ subtree: true }).map((a) => a.finished));
      const box = element.getBoundingClientRect();
      const style = getComputedStyle(element);
      const height = (selector) => [...element.querySelectorAll(selector)].map((e) => e.getBoundingClientRect().height);
      return {
        top: box.top,
        left: box.left,
        width: box.width,
        height: box.height,
        radius: style.borderRadius,
        background: style.backgroundColor,
        searchRow: height(".v1-palette-search-row"),
        hint: height(".v1-palette-hint"),
        rows: height(".v1-palette-row"),
      };
    });
  try {
    for (const [name, open] of opens) {
      await page.setViewportSize(windows[0].viewport);
      await open();
      const frame = dialog(page, name);
      await frame.waitFor(WAIT);
      await frame.locator(".v1-palette-row").first().waitFor(WAIT);
      // Named by its title, which does not show; no close button (Escape and a click outside close it).
      assert.equal(await frame.locator("header").count(), 0);
      assert.equal(await frame.getByRole("button", { name: /^Close/ }).count(), 0);
      const title = await frame.getByRole("heading", { name }).boundingBox();
      assert.ok(title.width <= 1 && title.height <= 1, `${name}: the title shows`);
      for (const { viewport, maxHeight, ...expected } of windows) {
        await page.setViewportSize(viewport);
        const at = `${name} at ${viewport.width}×${viewport.height}`;
        const { height, hint, rows, ...measured } = await shape(frame);
        // The window surface inside the interface is #101113.
        assert.deepEqual(measured, { ...expected, radius: "18px", background: "rgb(16, 17, 19)", searchRow: [54] }, at);
        assert.ok(height <= maxHeight, `${at}: ${height} px tall`);
        assert.ok(hint.length === 1 && hint[0] >= 40, `${at}: a hint bar of ${hint.join(", ")} px`);
        assert.ok(rows.length > 0 && rows.every((h) => h >= 32), `${at}: rows of ${rows.join(", ")} px`);
      }
      await page.keyboard.press("Escape");
      await frame.waitFor({ state: "detached", ...WAIT });
    }
  } finally {
    await page.setViewportSize(windows[0].viewport);
  }
  await assertClean();
});
