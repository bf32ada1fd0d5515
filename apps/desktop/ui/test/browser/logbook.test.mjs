// The logbook view in Chromium against the fake planet: following the
// newest row as the logbook grows, the reader's scroll stopping it, the
// scroll kept per session, and Markdown links that leave only through the
// backend. The virtualised list needs real layout, so these run here.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { after, before, test } from "node:test";
import AxeBuilder from "@axe-core/playwright";
import { SESSION_IDS } from "../fake-planet/fake-planet-server.mjs";
import { startApp } from "./harness.mjs";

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

async function until(what, predicate, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await logMetrics();
    if (last && predicate(last)) return last;
    await app.page.waitForTimeout(100);
  }
  assert.fail(`${what}: still ${JSON.stringify(last)}`);
}

/** Waits until the list has grown past `height` (rows arrived), then a little for layout. */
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
  await page.waitForTimeout(300);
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
  for (let i = 0; i < 5; i++) await page.mouse.wheel(0, -1000);
  await until("reading the middle", (x) => !x.following && x.distance > 3000);
  // Let the animated scroll come to rest before taking the place.
  let kept = await logMetrics();
  for (let i = 0; i < 50; i++) {
    await page.waitForTimeout(100);
    const now = await logMetrics();
    if (now.top === kept.top) break;
    kept = now;
  }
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

  const opened = [];
  const onRequest = (request) => {
    if (request.url().includes("/__verdanook/invoke") && request.postData()?.includes('"open_external"')) opened.push(request.postDataJSON());
  };
  page.on("request", onRequest);
  const pagesBefore = page.context().pages().length;
  const address = page.url();
  await link.click();
  const deadline = Date.now() + 30_000;
  while (opened.length === 0 && Date.now() < deadline) await page.waitForTimeout(100);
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
  const deadline = Date.now() + 60_000;
  while (Date.now() < deadline && !(await control("log")).some((e) => e.method === "POST" && /\/input$/.test(e.path))) {
    await page.waitForTimeout(100);
  }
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
