// The logbook view in Chromium against the fake planet: following the
// newest row as the logbook grows, the reader's scroll stopping it, the
// scroll kept per session, and Markdown links that leave only through the
// backend. The virtualised list needs real layout, so these run here.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { after, before, test } from "node:test";
import AxeBuilder from "@axe-core/playwright";
import { SESSION_IDS } from "../fake-planet/fake-planet-server.mjs";
import { afterDueTimers, startApp, waitUntil } from "./harness.mjs";

const WAIT = { timeout: 60_000 };
let app;

/** Whole turns written into the atlas session's logbook, as its planet would. */
function addTurns(count, label = "Turn") {
  const session = app.fake.planet.sessions.get(SESSION_IDS.atlas);
  const { sessionId, leaseEpoch, generation, dockId } = session.logbook.binding;
  for (let i = 0; i < count; i++) {
    session.logbook.accept({ sessionId, leaseEpoch, generation, clientId: dockId, inputId: randomUUID(), text: `${label} ${i}`, mode: "prompt" });
    session.logbook.settle();
  }
  return session.logbook.state.messages.length;
}

const logMetrics = () =>
  app.page.evaluate(() => {
    const log = document.querySelector('[role="log"][aria-label="Session logbook"]');
    if (!log) return undefined;
    const rows = log.querySelector(".v1-timeline-rows");
    return {
      top: log.scrollTop,
      distance: log.scrollHeight - log.scrollTop - log.clientHeight,
      height: rows ? parseFloat(rows.style.height) : 0,
      following: log.dataset.following === "true",
    };
  });

async function until(what, predicate) {
  let last;
  return waitUntil(
    async () => {
      last = await logMetrics();
      return last && predicate(last) ? last : undefined;
    },
    () => `${what}: still ${JSON.stringify(last)}`,
    WAIT.timeout,
  );
}

/**
 * Resolves once every record of the atlas session's logbook written so far
 * has been taken into the view and drawn: the page polls from a cursor only
 * after taking in the records up to it, and a frame after that poll's
 * answer, whatever those records make the view do has happened.
 */
async function caughtUp() {
  const cursor = app.fake.planet.sessions.get(SESSION_IDS.atlas).logbook.cursor;
  const poll = new RegExp(`^/sessions/${SESSION_IDS.atlas}/state\\?after=${cursor}$`);
  await app.logged((e) => poll.test(e.path) && e.t1 !== undefined, `a poll from cursor ${cursor}`);
  await afterDueTimers(app.page);
}

/** Waits until the list has grown past `height` (rows arrived). */
const grownPast = (height) => until("rows arrived", (m) => m.height > height);
const atEnd = (m) => m.distance < 2;

before(async () => {
  app = await startApp();
  await app.control("auto-advance", { enabled: false });
  addTurns(30);
  await app.page.goto(app.backend.url);
  await app.page.locator('.v1-connection[data-connected="true"]').waitFor(WAIT);
});
after(async () => {
  await app?.close();
});

test("a growing logbook follows the newest row until the reader scrolls up", async () => {
  const { page } = app;
  const log = page.getByRole("log", { name: "Session logbook" });
  let m = await until("opened at the end", (x) => x.following && atEnd(x) && x.height > 2000);

  addTurns(2, "Grown");
  m = await grownPast(m.height);
  m = await until("still at the end", atEnd);
  await page.getByText("Grown 1", { exact: true }).waitFor(WAIT);

  // The reader scrolls up with the wheel: following stops and " Latest" shows.
  const box = await log.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, -900);
  m = await until("scrolled up", (x) => !x.following && x.distance > 300);
  await page.getByRole("button", { name: "Latest" }).waitFor(WAIT);
  const readingAt = m.top;

  addTurns(2, "Unseen");
  m = await grownPast(m.height);
  await caughtUp();
  m = await logMetrics();
  assert.equal(m.following, false);
  assert.ok(Math.abs(m.top - readingAt) < 2, `the reader's place moved from ${readingAt} to ${m.top}`);

  // Scrolling back to within 80 px of the end follows again.
  await log.evaluate((el) => {
    el.scrollTop = el.scrollHeight - el.clientHeight - 40;
  });
  await until("following again", (x) => x.following);
  assert.equal(await page.getByRole("button", { name: "Latest" }).count(), 0);
  m = await logMetrics();
  addTurns(1, "Followed");
  await grownPast(m.height);
  await until("back at the end", atEnd);
  await page.getByText("Followed 0", { exact: true }).waitFor(WAIT);

  // Keys stop following too, and " Latest" brings the view back to the end.
  await log.focus();
  await page.keyboard.press("Home");
  await until("stopped by Home", (x) => !x.following && x.top < 50);
  await page.getByRole("button", { name: "Latest" }).click();
  await until("at the end after Latest", (x) => x.following && atEnd(x));
  assert.deepEqual(await app.violations(), []);
  assert.deepEqual(app.problems, []);
});

test("each session keeps its own scroll position when shown again", async () => {
  const { page } = app;
  const log = page.getByRole("log", { name: "Session logbook" });
  const box = await log.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const wheels = 5;
  await log.evaluate((el) => {
    // Events in the order the page saw them: the wheel turns may reach it
    // after mouse.wheel() returned, and each starts an animated scroll.
    const seen = { wheels: 0, lastWheel: 0, lastScroll: 0, lastEnd: 0, events: 0 };
    window.__logScrolling = seen;
    el.addEventListener("wheel", () => {
      seen.wheels++;
      seen.lastWheel = ++seen.events;
    }, { passive: true });
    el.addEventListener("scroll", () => (seen.lastScroll = ++seen.events));
    el.addEventListener("scrollend", () => (seen.lastEnd = ++seen.events));
  });
  for (let i = 0; i < wheels; i++) await page.mouse.wheel(0, -1000);
  // At rest: every turn arrived, and the scroll ended after the last one
  // (or it was already at the top, where a turn moves nothing).
  await waitUntil(
    () =>
      log.evaluate((el, count) => {
        const seen = window.__logScrolling;
        const ended = seen.lastEnd > seen.lastScroll;
        return seen.wheels === count && ended && (seen.lastEnd > seen.lastWheel || el.scrollTop === 0);
      }, wheels),
    "the wheel's scroll to come to rest",
    WAIT.timeout,
  );
  const kept = await until("reading the middle", (x) => !x.following && x.distance > 3000);
  const firstRow = await page.evaluate(() => document.querySelector(".v1-timeline-row")?.dataset.index);

  await page.getByRole("button", { name: /^Borealis: docs/ }).first().click();
  await page.locator('.v1-connection:text-is("Read only, another desktop controls this session")').waitFor(WAIT);
  await page.getByRole("button", { name: /^Atlas: add tests/ }).first().click();
  await page.locator('.v1-connection[data-connected="true"]').waitFor(WAIT);

  const back = await until("shown again", (x) => x.height > 2000);
  assert.equal(back.following, false);
  assert.ok(Math.abs(back.top - kept.top) < 2, `offset ${kept.top} came back as ${back.top}`);
  assert.equal(await page.evaluate(() => document.querySelector(".v1-timeline-row")?.dataset.index), firstRow);
  await page.getByRole("button", { name: "Latest" }).waitFor(WAIT);
});

test("Markdown links open outside through the backend; nothing else links or loads", async () => {
  const { page } = app;
  await page.getByRole("button", { name: "Latest" }).click();
  await until("at the end", (x) => x.following && atEnd(x));
  const link = page.getByRole("link", { name: "the guide" }).last();
  await link.waitFor(WAIT);

  const anchors = await page.evaluate(() =>
    [...document.querySelectorAll('[role="log"] a')].map((a) => ({ href: a.getAttribute("href"), rel: a.rel, target: a.target })),
  );
  assert.ok(anchors.length > 0);
  for (const a of anchors) {
    assert.match(a.href, /^https?:\/\//i);
    assert.equal(a.rel, "noopener noreferrer");
    assert.equal(a.target, "_blank");
  }
  assert.equal(await page.locator('[role="log"] img').count(), 0);

  const invoking = (cmd) => (request) => request.url().includes("/__verdanook/invoke") && request.postData()?.includes(`"${cmd}"`);
  const opened = [];
  const onRequest = (request) => {
    if (invoking("open_external")(request)) opened.push(request.postDataJSON());
  };
  page.on("request", onRequest);
  const pagesBefore = page.context().pages().length;
  const address = page.url();
  const firstOpen = page.waitForRequest(invoking("open_external"), WAIT);
  await link.click();
  await (await firstOpen).response();
  // A second opening, a navigation or a new window would have begun by the
  // time the page asks its planet for something after the answer.
  await page.waitForRequest(invoking("planet_request"), WAIT);
  await afterDueTimers(page);
  page.off("request", onRequest);
  assert.deepEqual(opened, [{ cmd: "open_external", args: { url: "https://example.com/guide" } }]);
  assert.equal(page.url(), address);
  assert.equal(page.context().pages().length, pagesBefore);

  // The answer's code block is highlighted with the theme's variables.
  const code = page.locator('[role="log"] .v1-code-body[data-highlighted="true"]').last();
  await code.waitFor(WAIT);
  assert.match(await code.innerHTML(), /var\(--verdanook-code-token-keyword\)/);
  assert.deepEqual(await app.violations(), []);
  assert.deepEqual(app.problems, []);
});

test("a sent input shows once as a pending row until the logbook lists it", async () => {
  const { page, control } = app;
  await control("fault", { pathRegex: "/input$", kind: "hang", times: 1 });
  const box = page.getByRole("textbox", { name: "Message the harness" });
  await box.fill("Pending for a while");
  await box.press("Enter");
  const pending = page.getByRole("article", { name: "You, Awaiting confirmation" });
  await pending.waitFor(WAIT);
  assert.equal(await pending.textContent(), "Pending for a while");
  await until("following the pending row", (x) => x.following && atEnd(x));

  // Released once the planet holds it: a release before it arrives would free nothing.
  await app.logged((e) => e.method === "POST" && /\/input$/.test(e.path), "the held input");
  await control("release");
  await page.getByRole("article", { name: "You", exact: true }).filter({ hasText: "Pending for a while" }).waitFor(WAIT);
  await pending.waitFor({ state: "detached", ...WAIT });
  assert.equal(await page.locator('[role="log"] [data-role="user"]', { hasText: "Pending for a while" }).count(), 1);
  assert.deepEqual(app.problems, []);
});

test("the logbook, its tool activity and code blocks pass an accessibility scan", async () => {
  const { page } = app;
  // One opened activity, so its details are scanned too.
  await page.locator('[role="log"] summary').last().click();
  await page.locator('[role="log"] details[open]').last().waitFor(WAIT);
  const result = await new AxeBuilder({ page }).include(".v1-logbook").analyze();
  const serious = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  assert.deepEqual(
    serious.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`),
    [],
  );
});
