import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { keepScreenshot, seriousViolations } from "./artifacts.mjs";
import { startApp, waitUntil } from "./harness.mjs";

const WAIT = { timeout: 20_000 };
// An icon button's tooltip opens this long after the pointer arrives.
const TOOLTIP_DELAY_MS = 350;
// Room for the page clock's rounding and a timer's coarse firing.
const TIMER_SLACK_MS = 5;
let app;

before(async () => {
  app = await startApp();
  await app.control("scenario", { name: "phases" });
  await app.page.goto(app.backend.url);
  await app.page.locator('.v1-connection[data-connected="true"]').waitFor(WAIT);
});
after(async () => {
  await app?.close();
});

const rowNames = (page) => page.locator(".v1-sidebar-rows .v1-session-row").evaluateAll((rows) => rows.map((r) => r.getAttribute("aria-label")));
const row = (page, title) => page.getByRole("button", { name: new RegExp(`^${title} `) });

async function assertClean() {
  assert.deepEqual(await app.violations(), []);
  assert.deepEqual(app.problems, []);
}

test("sessions in every phase are listed with their phase and health; the archived one waits under its row", async () => {
  const { page } = app;
  assert.deepEqual(await rowNames(page), [
    "Atlas: add tests Studio · active · Healthy · atlas",
    "Borealis: docs Laptop · active · Healthy · borealis",
    "Cirrus: bootstrap Studio · starting · Healthy · cirrus",
    "Dune: flaky build Studio · faulted · Unhealthy · dune",
    "Ember: cleanup Laptop · discarding · Unknown health · ember",
  ]);
  // The first active, healthy session is selected at start.
  assert.equal(await row(page, "Atlas: add tests").getAttribute("aria-current"), "true");
  assert.equal(await page.locator(".v1-breadcrumb-title").textContent(), "Atlas: add tests");
  // The text as drawn, with what the row's styles add from its attributes.
  const drawn = (e) => {
    const pseudo = (which) => {
      const content = getComputedStyle(e, which).content;
      return content === "none" || content === "normal" ? "" : JSON.parse(content);
    };
    return pseudo("::before") + e.textContent + pseudo("::after");
  };
  const shown = (selector) => page.locator(selector).evaluateAll((els, f) => els.map(new Function(`return ${f}`)()), drawn.toString());
  assert.deepEqual(await shown(".v1-phase-tag"), ["starting", "faulted", "discarding"]);
  assert.deepEqual(await shown(".v1-session-project"), ["atlas", "borealis", "cirrus", "dune", "ember"]);
  assert.deepEqual(await shown(".v1-session-detail"), ["Studio", "Laptop", "Studio", "Studio · Unhealthy", "Laptop · Unknown health"]);
  assert.equal(await page.getByRole("button", { name: "Archived (1)" }).getAttribute("aria-expanded"), "false");
  // The project filter's name is shown whole at the sidebar's width.
  const filterName = await page.locator(".v1-project-filter-name").evaluate((e) => ({ text: e.textContent, cut: e.scrollWidth > e.clientWidth }));
  assert.deepEqual(filterName, { text: "All projects", cut: false });
  await keepScreenshot(page, "sessions");
  assert.deepEqual(await seriousViolations(page), []);
  await assertClean();
});

test("selecting, searching and the archive", async () => {
  const { page } = app;
  await row(page, "Borealis: docs").click();
  await page.locator(".v1-breadcrumb-title", { hasText: "Borealis: docs" }).waitFor(WAIT);
  assert.equal(await row(page, "Borealis: docs").getAttribute("aria-current"), "true");
  // Another desktop controls it: it is read only here, and no action is allowed.
  await page.locator(".v1-connection", { hasText: "Read only" }).waitFor(WAIT);
  assert.equal(await page.getByRole("button", { name: "Jump" }).isDisabled(), true);

  const search = page.getByRole("textbox", { name: "Search sessions" });
  await search.fill("flaky");
  assert.deepEqual(await rowNames(page), ["Dune: flaky build Studio · faulted · Unhealthy · dune"]);
  await search.press("Enter");
  await page.locator(".v1-breadcrumb-title", { hasText: "Dune: flaky build" }).waitFor(WAIT);
  await search.press("Escape");
  assert.equal(await search.inputValue(), "");
  assert.equal((await rowNames(page)).length, 5);

  await search.fill("nothing like this");
  await page.getByText("No matching sessions.").waitFor(WAIT);
  await page.getByRole("button", { name: "Clear sidebar search" }).click();
  assert.equal(await search.inputValue(), "");

  // Searching opens the archive; so does its row.
  await search.fill("refactor");
  assert.deepEqual(await rowNames(page), ["Atlas: old refactor Studio · archived · Healthy · atlas"]);
  await search.fill("");
  const archive = page.getByRole("button", { name: "Archived (1)" });
  await archive.click();
  assert.equal(await archive.getAttribute("aria-expanded"), "true");
  await row(page, "Atlas: old refactor").click();
  await page.locator(".v1-breadcrumb-title", { hasText: "Atlas: old refactor" }).waitFor(WAIT);
  await page.getByRole("button", { name: "View review" }).waitFor(WAIT);
  // Closed again, the selected archived session stays in view.
  await archive.click();
  assert.equal(await archive.getAttribute("aria-expanded"), "false");
  assert.equal((await rowNames(page)).length, 6);
  await assertClean();
});

test("a session's actions: the row's menu button and its context menu hold the same items", async () => {
  const { page } = app;
  await row(page, "Atlas: add tests").click();
  await page.locator('.v1-connection[data-connected="true"]').waitFor(WAIT);
  const items = ["New session in this project", "Return & review", "Project settings", "Discard session…"];

  await page.getByRole("button", { name: "Session actions: Atlas: add tests" }).click();
  const menu = page.getByRole("menu");
  await menu.waitFor(WAIT);
  assert.deepEqual(await menu.getByRole("menuitem").allTextContents(), items);
  await keepScreenshot(page, "session-actions-menu");
  assert.deepEqual(await seriousViolations(page), []);
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached", ...WAIT });

  await row(page, "Dune: flaky build").click({ button: "right" });
  await menu.waitFor(WAIT);
  assert.deepEqual(await menu.getByRole("menuitem").allTextContents(), ["New session in this project", "Project settings", "Discard session…"]);
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached", ...WAIT });
  await assertClean();
});

test("a jump lists every planet but the owner, and its box follows the jump until it settles", async () => {
  const { page } = app;
  await row(page, "Atlas: add tests").click();
  await page.locator('.v1-connection[data-connected="true"]').waitFor(WAIT);
  const jump = page.getByRole("button", { name: "Jump" });
  await page.waitForFunction(() => !document.querySelector(".v1-header-actions button:last-child")?.disabled, null, WAIT);
  await jump.click();
  const menu = page.getByRole("menu");
  await menu.waitFor(WAIT);
  assert.deepEqual(await menu.getByRole("menuitem").allTextContents(), ["LaptopJump here"]);
  await menu.getByRole("menuitem", { name: /Laptop/ }).click();
  await page.locator(".v1-jump-box .v1-jump-title", { hasText: "Jumping to Laptop" }).waitFor(WAIT);
  await page.locator(".v1-jump-box .v1-jump-title", { hasText: "Now on Laptop" }).waitFor(WAIT);
  assert.equal(
    await page.locator(".v1-jump-text").textContent(),
    "Ownership and logbook are confirmed. Safe to disconnect the source desktop.",
  );
  await keepScreenshot(page, "jump-settled");
  const jumps = (await app.control("log")).filter((e) => e.method === "POST" && /\/jump$/.test(e.path));
  assert.equal(jumps.length, 1);
  // Now owned by Laptop: the menu offers Studio instead.
  await jump.click();
  await menu.waitFor(WAIT);
  assert.deepEqual(await menu.getByRole("menuitem").allTextContents(), ["StudioJump here"]);
  await page.keyboard.press("Escape");
  await assertClean();
});

test("constellation mode lists the planets, searched on their own, and returns to the sessions", async () => {
  const { page } = app;
  await page.getByRole("button", { name: /^Constellation/ }).click();
  const planets = page.locator(".v1-planet-row");
  await planets.first().waitFor(WAIT);
  assert.deepEqual(await planets.allInnerTexts(), ["Studio\nThis planet", "Laptop\nOnline"]);
  const search = page.getByRole("textbox", { name: "Search planets" });
  await search.fill("lap");
  await search.press("Enter");
  assert.equal(await planets.first().getAttribute("aria-current"), "true");
  await page.getByRole("heading", { name: "Laptop" }).waitFor(WAIT);
  await keepScreenshot(page, "constellation");
  assert.deepEqual(await seriousViolations(page), []);
  await page.getByRole("button", { name: "Sessions", exact: true }).click();
  // Each mode kept its own query.
  assert.equal(await page.getByRole("textbox", { name: "Search sessions" }).inputValue(), "");
  await page.locator(".v1-session-row").first().waitFor(WAIT);
  await assertClean();
});

test("only the brand row, the deck header and its breadcrumb start a window drag", async () => {
  const { page } = app;
  // A press starts its drag at once, so the drags reach the backend in the order of the presses.
  const presses = [];
  const note = (request) => {
    if (request.url().endsWith("/__verdanook/invoke") && request.postData()?.includes('"window_start_dragging"')) presses.push(request);
  };
  const pressAt = async (target, button = "left") => {
    const box = await page.locator(target).boundingBox();
    // The header's own empty stretch, between the breadcrumb and the actions.
    const x = target === ".v1-deck-header" ? box.x + box.width / 2 : box.x + box.width - 4;
    await page.mouse.move(x, box.y + box.height / 2);
    await page.mouse.down({ button });
    await page.mouse.up({ button });
  };
  page.on("request", note);
  try {
    for (const target of [".v1-sidebar-brand", ".v1-breadcrumb-title", ".v1-deck-header"]) {
      const before = presses.length;
      await pressAt(target);
      await waitUntil(() => presses.length > before, `a drag from ${target}`);
    }
    const settled = presses.length;
    await page.getByRole("button", { name: "Waypoint" }).click({ force: true });
    await pressAt(".v1-deck-header", "right");
    await page.mouse.click(5, 300, { button: "right" });
    await page.locator(".v1-session-row").first().click();
    // A drag from the brand row again: any drag the presses above started came before it.
    await pressAt(".v1-sidebar-brand");
    await waitUntil(() => presses.length > settled, "the drag after the presses");
    assert.equal(presses.length - settled, 1, "a press on a control, or a secondary press, started a drag");
  } finally {
    page.off("request", note);
  }
  await page.keyboard.press("Escape");
});

test("the sidebar's width follows keys, drags and a double click, survives a reload and fits the window", async () => {
  const { page } = app;
  const sidebar = page.locator(".v1-sidebar");
  let last;
  const widthBecomes = (expected) =>
    waitUntil(
      async () => (last = Math.round((await sidebar.boundingBox()).width)) === expected,
      () => `the sidebar to be ${expected} px wide (it is ${last} px)`,
      WAIT.timeout,
    );
  const separator = page.getByRole("separator", { name: "Sidebar width" });
  await widthBecomes(250);

  await separator.focus();
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowRight");
  await widthBecomes(290);
  await page.keyboard.press("ArrowLeft");
  await widthBecomes(270);

  const box = await separator.boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + 100;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + 40, y, { steps: 4 });
  await page.mouse.move(x + 400, y, { steps: 4 });
  await page.mouse.up();
  await widthBecomes(420);

  await page.reload();
  await page.locator(".v1-session-row").first().waitFor(WAIT);
  await widthBecomes(420);

  await separator.dblclick();
  await widthBecomes(250);
  await page.reload();
  await page.locator(".v1-session-row").first().waitFor(WAIT);
  await widthBecomes(250);

  await page.setViewportSize({ width: 800, height: 700 });
  await page.waitForFunction(() => Math.round(document.querySelector(".v1-sidebar").getBoundingClientRect().width) === 210, null, WAIT);
  await page.setViewportSize({ width: 1280, height: 820 });
  await assertClean();
});

test("the sidebar closes and opens; closed, the deck takes the whole width and leaves room for the window's buttons", async () => {
  const { page } = app;
  await page.getByRole("button", { name: "Hide sidebar" }).click();
  await page.locator(".v1-sidebar").waitFor({ state: "detached", ...WAIT });
  const deck = await page.locator(".v1-deck").boundingBox();
  assert.equal(Math.round(deck.x), 0);
  assert.equal(Math.round(deck.width), 1280);
  const padding = await page.locator(".v1-deck-header").evaluate((h) => getComputedStyle(h).paddingLeft);
  assert.equal(padding, "132px");
  await keepScreenshot(page, "sidebar-closed");
  await page.getByRole("button", { name: "Show sidebar" }).click();
  await page.locator(".v1-sidebar").waitFor(WAIT);
  await assertClean();
});

test("narrow windows, coarse pointers and reduced motion", async () => {
  const { page } = app;
  await page.setViewportSize({ width: 1000, height: 700 });
  const project = page.locator(".v1-breadcrumb-project");
  assert.equal(await project.evaluate((e) => getComputedStyle(e).maxWidth), "100px");
  await keepScreenshot(page, "narrow-1000");
  await page.setViewportSize({ width: 1280, height: 820 });
  assert.equal(await project.evaluate((e) => getComputedStyle(e).maxWidth), "180px");

  await page.emulateMedia({ reducedMotion: "reduce" });
  const motion = await page.locator(".v1-button").first().evaluate((e) => getComputedStyle(e).transitionDuration);
  assert.match(motion, /^0s(, 0s)*$/);
  await page.emulateMedia({ reducedMotion: "no-preference" });
  await assertClean();
});

test("an icon button's tooltip waits before it opens; Tab reaches every part of the frame with a visible focus", async () => {
  const { page } = app;
  await page.reload();
  await page.locator('.v1-connection[data-connected="true"]').waitFor(WAIT);
  // Timed by the page's own clock, from the pointer's arrival to the
  // tooltip's: a loaded machine can only make it longer.
  await page.evaluate(() => {
    const times = {};
    window.__tooltipTimes = times;
    document.addEventListener(
      "pointermove",
      (event) => {
        if (times.arrived === undefined && event.target.closest?.('[aria-label="Hide sidebar"]')) times.arrived = event.timeStamp;
      },
      { capture: true },
    );
    new MutationObserver((_, observer) => {
      if (!document.querySelector('[role="tooltip"]')) return;
      times.shown = performance.now();
      observer.disconnect();
    }).observe(document.body, { childList: true, subtree: true });
  });
  await page.getByRole("button", { name: "Hide sidebar" }).hover();
  await page.getByRole("tooltip", { name: "Hide sidebar" }).waitFor(WAIT);
  const { arrived, shown } = await page.evaluate(() => window.__tooltipTimes);
  assert.ok(shown - arrived >= TOOLTIP_DELAY_MS - TIMER_SLACK_MS, `the tooltip opened ${shown - arrived} ms after the pointer arrived`);
  await page.mouse.move(700, 600, { steps: 5 });
  await page.getByRole("tooltip").waitFor({ state: "detached", ...WAIT });

  await page.evaluate(() => document.activeElement?.blur());
  const reached = [];
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press("Tab");
    const name = await page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return null;
      return e.getAttribute("aria-label") ?? e.getAttribute("role") ?? e.textContent?.trim() ?? e.tagName;
    });
    if (name === null) continue;
    reached.push(name);
    // A focus ring, or (the separator) a fill that shows only on focus, once its transition ran.
    await page
      .waitForFunction(() => {
        // A text area shows its caret (the composer's card lightens around it).
        if (document.activeElement.tagName === "TEXTAREA") return true;
        const style = getComputedStyle(document.activeElement);
        return style.outlineStyle !== "none" || style.backgroundColor !== "rgba(0, 0, 0, 0)";
      }, null, WAIT)
      .catch(() => assert.fail(`${name} shows where the focus is`));
  }
  for (const part of ["Hide sidebar", "Search sessions", "New session", "Sidebar width"]) {
    assert.ok(reached.includes(part), `${part} is reached by Tab (reached: ${reached.join(" | ")})`);
  }
  assert.ok(reached.some((name) => name.startsWith("Atlas: add tests ")), "a session row is reached");
  assert.ok(reached.some((name) => name.startsWith("Session actions: ")), "a row's actions are reached");
  assert.ok(reached.some((name) => /Waypoint/.test(name)), "the header's actions are reached");
  await assertClean();
});

test("the frame's measures and the shipped fonts", async () => {
  const { page } = app;
  await page.setViewportSize({ width: 1280, height: 820 });
  await page.locator(".v1-session-row").first().waitFor(WAIT);
  const box = async (selector) => {
    const b = await page.locator(selector).first().boundingBox();
    return { x: Math.round(b.x), y: Math.round(b.y), width: Math.round(b.width), height: Math.round(b.height) };
  };
  const brand = await box(".v1-sidebar-brand");
  assert.equal(brand.height, 52);
  assert.equal(await page.locator(".v1-sidebar-brand").evaluate((e) => getComputedStyle(e).paddingLeft), "112px");
  const toggle = await box(".v1-sidebar-toggle");
  assert.deepEqual([toggle.x, toggle.y], [86, 12]);
  assert.equal((await box(".v1-deck-header")).height, 52);
  assert.ok((await box(".v1-session-row")).height >= 72);
  assert.equal((await box(".v1-archive-row")).height, 40);
  const handle = await page.locator(".v1-sidebar-resize").boundingBox();
  const sidebar = await page.locator(".v1-sidebar").boundingBox();
  assert.equal(handle.width, 6);
  // Centred on the sidebar's 1 px right border.
  assert.ok(Math.abs(handle.x + handle.width / 2 - (sidebar.x + sidebar.width - 0.5)) < 0.3, JSON.stringify({ handle, sidebar }));
  assert.equal(handle.y, 52);
  // Nothing of the sidebar spills over its border at its narrowest.
  await page.setViewportSize({ width: 830, height: 700 });
  await page.waitForFunction(() => Math.round(document.querySelector(".v1-sidebar").getBoundingClientRect().width) === 210, null, WAIT);
  const spill = await page.evaluate(() => {
    const edge = document.querySelector(".v1-sidebar").getBoundingClientRect().right;
    return [...document.querySelectorAll(".v1-sidebar button, .v1-sidebar input, .v1-runtime-line")]
      .filter((e) => e.getBoundingClientRect().right > edge + 0.5)
      .map((e) => e.getAttribute("aria-label") ?? e.textContent);
  });
  assert.deepEqual(spill, []);
  await page.setViewportSize({ width: 1280, height: 820 });

  // The interface's own type and surfaces replace the root's.
  const styles = await page.evaluate(() => {
    const root = getComputedStyle(document.documentElement);
    const shell = getComputedStyle(document.querySelector(".app-shell"));
    return {
      rootBody: root.getPropertyValue("--app-body").trim(),
      shellBody: shell.getPropertyValue("--app-body").trim(),
      shellRaised: shell.getPropertyValue("--surface-raised").trim(),
      rail: shell.getPropertyValue("--rail-width").trim(),
    };
  });
  assert.deepEqual(styles, { rootBody: "13px", shellBody: "14px", shellRaised: "#222428", rail: "250px" });

  // The faces load from the page's own assets, under the policy.
  const fonts = await page.evaluate(async () => {
    await Promise.all([document.fonts.load('16px "Archivo Variable"'), document.fonts.load('500 16px "IBM Plex Mono"')]);
    return [...document.fonts].filter((f) => f.status === "loaded").map((f) => `${f.family} ${f.weight}`);
  });
  assert.ok(fonts.some((f) => f.startsWith('"Archivo Variable"') || f.startsWith("Archivo Variable")), fonts.join(", "));
  assert.ok(fonts.some((f) => /IBM Plex Mono"? 500/.test(f)), fonts.join(", "));
  await assertClean();
});

test("an older planet runtime without saved projects: the notice, and no new session", async () => {
  const { page, control } = app;
  await control("scenario", { name: "legacy" });
  await page.getByText("Update the planet runtime to enable saved projects.").waitFor(WAIT);
  assert.equal(await page.getByRole("button", { name: "New session" }).isDisabled(), true);
  await keepScreenshot(page, "legacy-runtime-notice");
  assert.deepEqual(await seriousViolations(page), []);
  await control("scenario", { name: "phases" });
  await page.getByText("Update the planet runtime to enable saved projects.").waitFor({ state: "detached", ...WAIT });
  await assertClean();
});
