#!/usr/bin/env node
// The review view's list and conflict costs in Chromium (1280 by 820), on
// the desktop's loopback executable and the fake planet's generated reviews:
//   - a review of 20,000 changed files (one in 500 a text conflict): the
//     review's answer over the loopback (its time and bytes on the wire),
//     the press of the review button to the change list, then a click on a
//     file in the list and on "Next conflict", each to its path's heading on
//     screen, with the longest main-thread task from the click on;
//   - a text conflict with one 330-character line: the click on it to its
//     columns on screen, the longest task, and the widths of the two columns.
// Prints medians and p95 (ms).
//
//   node bench/review-list.mjs [--runs 5] [--files 20000]
import { SESSION_IDS } from "../test/fake-planet/fake-planet-server.mjs";
import { generatedPath } from "../test/fake-planet/reviews.mjs";
import { startApp } from "../test/browser/harness.mjs";
import { option, stat } from "./bench-support.mjs";

const runs = Number(option("runs", "5"));
const files = Number(option("files", "20000"));
const CONFLICT_EVERY = 500;
const WAIT = { timeout: 180_000 };

// Installed in the page: long tasks from now on, and the time a heading of
// the given path is first seen, frame by frame.
function watchFor(path) {
  const result = { clicked: undefined, shown: undefined, longestTask: 0 };
  const observer = new PerformanceObserver((entries) => {
    for (const e of entries.getEntries()) if (e.startTime >= (result.clicked ?? Infinity) - 1) result.longestTask = Math.max(result.longestTask, e.duration);
  });
  observer.observe({ type: "longtask" });
  // From the click's own event, not from the driver's search for the element.
  document.addEventListener("click", (event) => (result.clicked = event.timeStamp), { capture: true, once: true });
  const frame = () => {
    const heading = [...document.querySelectorAll("h2")].find((h) => h.textContent === path);
    if (heading && result.clicked !== undefined) {
      result.shown = performance.now();
      // Long tasks are reported after they end: give the last one a moment.
      setTimeout(() => observer.disconnect(), 200);
      return;
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  globalThis.__listBench = result;
}

async function timedClick(page, locator, path) {
  await locator.scrollIntoViewIfNeeded(WAIT);
  await page.evaluate(watchFor, path);
  await locator.click(WAIT);
  await page.waitForFunction(() => globalThis.__listBench.shown !== undefined, undefined, WAIT);
  await page.waitForTimeout(300);
  return page.evaluate(() => ({ click: globalThis.__listBench.shown - globalThis.__listBench.clicked, task: globalThis.__listBench.longestTask }));
}

async function loadPage(app) {
  const { page } = app;
  await page.goto("about:blank");
  await page.goto(app.backend.url);
  await page.locator('.v1-connection[data-connected="true"]').waitFor(WAIT);
}

async function openReview(app) {
  const { page } = app;
  await page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => /Review workspace|Resume review/.test(b.textContent ?? "") && !b.disabled), undefined, WAIT);
  const t0 = await page.evaluate(() => {
    globalThis.__openTasks = [];
    globalThis.__openObserver = new PerformanceObserver((entries) => globalThis.__openTasks.push(...entries.getEntries().map((e) => e.duration)));
    globalThis.__openObserver.observe({ type: "longtask" });
    return performance.now();
  });
  await page.getByRole("button", { name: /Review workspace|Resume review/ }).click();
  const region = page.getByRole("region", { name: "Review workspace changes" });
  await region.getByRole("navigation", { name: "Changed files" }).getByRole("button").first().waitFor(WAIT);
  const t1 = await page.evaluate(() => performance.now());
  // Open and idle for a while: the shell's polls go on meanwhile.
  await page.waitForTimeout(5000);
  const openTask = await page.evaluate(() => {
    globalThis.__openObserver.disconnect();
    return Math.max(0, ...globalThis.__openTasks);
  });
  // The largest command answer so far: the plan.
  const answer = await page.evaluate(() =>
    performance
      .getEntriesByType("resource")
      .filter((e) => e.name.includes("/__verdanook/invoke"))
      .sort((a, b) => b.decodedBodySize - a.decodedBodySize)[0]?.toJSON(),
  );
  return { region, list: t1 - t0, answer, openTask };
}

async function closeReview(page) {
  await page.getByRole("button", { name: "Close review" }).click(WAIT);
  await page.getByRole("region", { name: "Review workspace changes" }).waitFor({ state: "detached", ...WAIT });
}

const app = await startApp();
try {
  const { page, control } = app;
  console.log(`review list in ${await page.evaluate(() => navigator.userAgent.match(/Chrome\/[\d.]+/)?.[0] ?? "Chromium")}, median / p95 in ms`);

  await control("review-plan", { sessionId: SESSION_IDS.atlas, files, conflictEvery: CONFLICT_EVERY });
  const list = [];
  const openTask = [];
  const answerMs = [];
  const fileClick = [];
  const fileTask = [];
  const nextClick = [];
  const nextTask = [];
  let wire;
  for (let i = 0; i < runs; i++) {
    await loadPage(app);
    const { region, list: toList, answer, openTask: task } = await openReview(app);
    list.push(toList);
    openTask.push(task);
    if (answer) {
      answerMs.push(answer.responseEnd - answer.requestStart);
      wire = `${(answer.decodedBodySize / 1048576).toFixed(1)} MiB, ${(answer.encodedBodySize / 1048576).toFixed(1)} MiB on the wire`;
    }
    const nav = region.getByRole("navigation", { name: "Changed files" });
    const third = generatedPath(2);
    const f = await timedClick(page, nav.getByRole("button", { name: new RegExp(`^${third.replace(/[.]/g, "\\.")}`) }), third);
    fileClick.push(f.click);
    fileTask.push(f.task);
    const n = await timedClick(page, region.getByRole("button", { name: /^Next conflict/ }), generatedPath(CONFLICT_EVERY - 1));
    nextClick.push(n.click);
    nextTask.push(n.task);
    await closeReview(page);
  }
  console.log(
    `${files.toLocaleString("en")} changed files: the plan's answer ${stat(answerMs)} (${wire}); review button to change list ${stat(list)}, longest task from the press to 5 s later ${stat(openTask)}; file click to its heading ${stat(fileClick)}, longest task ${stat(fileTask)}; "Next conflict" to its heading ${stat(nextClick)}, longest task ${stat(nextTask)}`,
  );

  // One text conflict whose texts hold a 330-character line, after a plain change.
  await control("scenario", { name: "default" });
  await control("review-plan", { sessionId: SESSION_IDS.atlas, files: 2, conflictEvery: 2, lineLength: 330 });
  const click = [];
  const task = [];
  let widths;
  for (let i = 0; i < runs; i++) {
    await loadPage(app);
    const { region } = await openReview(app);
    const conflict = generatedPath(1);
    const r = await timedClick(page, region.getByRole("navigation", { name: "Changed files" }).getByRole("button", { name: new RegExp(`^${conflict.replace(/[.]/g, "\\.")}`) }), conflict);
    click.push(r.click);
    task.push(r.task);
    widths = await page.evaluate(() =>
      [...document.querySelectorAll(".v1-review-column")].map((c) => {
        const box = c.getBoundingClientRect();
        return `${Math.round(box.left)}–${Math.round(box.right)} px`;
      }),
    );
    await closeReview(page);
  }
  console.log(`a conflict with a 330-character line: click to its columns ${stat(click)}, longest task ${stat(task)}; columns at ${widths.join(" and ")} of a 1280 px window`);
} finally {
  await app.close();
}
