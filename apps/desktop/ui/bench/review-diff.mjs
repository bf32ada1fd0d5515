#!/usr/bin/env node
// The review view's diff costs in Chromium, on the desktop's loopback
// executable and the fake planet reviewing real folders with the workspace
// tool (both built by the C++ build):
//   - a review of 1,000 changed files: from the change list on screen to the
//     first diff's first line on screen (first opening on a fresh page, with
//     the viewer's chunks and workers to load, once with an empty browser
//     cache and again on fresh pages with the files cached, and later
//     openings on the same page);
//   - one file of 10,000 lines (and one of about 2 MiB, the review's text
//     limit) with 10 % of its lines changed: time to the first drawn line,
//     the longest main-thread task and the longest gap between frames while
//     it renders, the line diff in its worker (the texts to their patch, as
//     the worker's performance timeline has it) and the worker's whole
//     answer (from the page's request to the answer's last piece: the line
//     diff, the diff library reading the patch, the pieces and their
//     copies), beside `git diff --no-index` on the same texts.
// Prints medians and p95 (ms).
//
//   node bench/review-diff.mjs [--runs 5]
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { SESSION_IDS } from "../test/fake-planet/fake-planet-server.mjs";
import { startApp } from "../test/browser/harness.mjs";
import { option, stat } from "./bench-support.mjs";

const runs = Number(option("runs", "5"));
const WAIT = { timeout: 120_000 };

const line = (i, tag = "") => `export const value${i} = compute(${i}, "${"x".repeat(24)}")${tag};\n`;

/** Three folders: `files` files of `lines` lines each, the workspace changing every tenth line. */
async function makeFolders(root, { files, lines }) {
  const baseline = path.join(root, "baseline");
  const origin = path.join(root, "origin");
  const workspace = path.join(root, "workspace");
  for (let f = 0; f < files; f++) {
    const name = `src/m${String(f).padStart(4, "0")}.ts`;
    let before = "";
    let after = "";
    for (let i = 0; i < lines; i++) {
      before += line(i);
      after += i % 10 === 5 ? line(i, " + 1") : line(i);
    }
    for (const [folder, text] of [[baseline, before], [origin, before], [workspace, after]]) {
      await mkdir(path.join(folder, "src"), { recursive: true });
      await writeFile(path.join(folder, name), text);
    }
  }
  return { baseline, origin, workspace };
}

function gitDiffMs(dir, a, b) {
  const t0 = performance.now();
  return new Promise((resolve, reject) =>
    execFile("git", ["diff", "--no-index", "--no-color", "-U3", a, b], { cwd: dir, maxBuffer: 256 * 1024 * 1024 }, (error) => {
      if (error && error.code !== 1) reject(error);
      else resolve(performance.now() - t0);
    }),
  );
}

// Installed in the page: watches for the change list and the first drawn
// diff line, frame by frame, and records long tasks and frame gaps.
function watch() {
  const result = { list: undefined, firstLine: undefined, longestTask: 0, longestGap: 0 };
  new PerformanceObserver((entries) => {
    for (const e of entries.getEntries()) result.longestTask = Math.max(result.longestTask, e.duration);
  }).observe({ type: "longtask" });
  let last = performance.now();
  const started = last;
  const frame = () => {
    const now = performance.now();
    result.longestGap = Math.max(result.longestGap, now - last);
    last = now;
    const items = document.querySelectorAll('nav[aria-label="Changed files"] button').length;
    if (result.list === undefined && items > 0) result.list = now;
    const host = document.querySelector("diffs-container");
    if (result.firstLine === undefined && host?.shadowRoot?.querySelector("[data-code] [data-line]")) result.firstLine = now;
    if (result.firstLine === undefined && now - started < 120_000) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  globalThis.__reviewBench = result;
}

// Installed before the page's scripts: times each request to the line-diff
// worker (a message with both texts) until the last piece of its answer.
function watchLineDiffs() {
  const post = Worker.prototype.postMessage;
  const requests = (globalThis.__diffRequests = []);
  const watched = new WeakSet();
  Worker.prototype.postMessage = function (message, ...rest) {
    if (message !== null && typeof message === "object" && "before" in message && "after" in message) {
      requests.push({ id: message.id, posted: performance.now(), pieces: 0 });
      if (!watched.has(this)) {
        watched.add(this);
        this.addEventListener("message", (event) => {
          const request = requests.find((r) => r.id === event.data?.id);
          if (!request || request.answered !== undefined) return;
          request.pieces++;
          if ("error" in event.data || request.pieces === event.data.count) request.answered = performance.now();
        });
      }
    }
    return post.call(this, message, ...rest);
  };
}

async function loadPage(app) {
  const { page } = app;
  await page.goto("about:blank");
  await page.goto(app.backend.url);
  await page.locator('.v1-connection[data-connected="true"]').waitFor(WAIT);
}

/** The latest line diff's time in the line-diff worker (its performance measure "review line diff"). */
function workerLineDiffMs(page) {
  const worker = page.workers().find((w) => /\/diff-parse-worker-[\w-]+\.js$/.test(new URL(w.url()).pathname));
  return worker?.evaluate(() => performance.getEntriesByName("review line diff").at(-1)?.duration);
}

async function openReview(app) {
  const { page } = app;
  await page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => /Review workspace|Resume review/.test(b.textContent ?? "") && !b.disabled), undefined, WAIT);
  await page.evaluate(watch);
  await page.evaluate(() => (globalThis.__reviewBench.clicked = performance.now()));
  await page.getByRole("button", { name: /Review workspace|Resume review/ }).click();
  await page.waitForFunction(() => globalThis.__reviewBench.firstLine !== undefined, undefined, WAIT);
  return page.evaluate(() => {
    const last = globalThis.__diffRequests.at(-1);
    return { ...globalThis.__reviewBench, answer: last?.answered === undefined ? undefined : last.answered - last.posted };
  });
}

async function closeReview(page) {
  await page.getByRole("button", { name: "Close review" }).click();
  await page.getByRole("region", { name: "Review workspace changes" }).waitFor({ state: "detached", ...WAIT });
}

const root = await mkdtemp(path.join(os.tmpdir(), "verdanook-bench-review-"));
const app = await startApp();
try {
  const { page, control } = app;
  await page.addInitScript(watchLineDiffs);
  console.log(`review diff in ${await page.evaluate(() => navigator.userAgent.match(/Chrome\/[\d.]+/)?.[0] ?? "Chromium")}, median / p95 in ms`);

  // A review of 1,000 changed files.
  const many = await makeFolders(path.join(root, "many"), { files: 1000, lines: 40 });
  await control("review-folders", { sessionId: SESSION_IDS.atlas, ...many });
  const cold = [];
  const later = [];
  const pressToList = [];
  await loadPage(app);
  for (let i = 0; i < runs + 1; i++) {
    const r = await openReview(app);
    (i === 0 ? cold : later).push(r.firstLine - r.list);
    pressToList.push(r.list - r.clicked);
    await closeReview(page);
  }
  // The first opening again on fresh pages, with the viewer's files in the browser's cache.
  const warmCache = [];
  for (let i = 0; i < runs; i++) {
    await loadPage(app);
    const r = await openReview(app);
    warmCache.push(r.firstLine - r.list);
    await closeReview(page);
  }
  console.log(
    `1,000 changed files, change list to first diff line: first opening ${stat(cold)} (empty cache), ${stat(warmCache)} (fresh page, files cached); later openings ${stat(later)}; press of the review button to the change list ${stat(pressToList)}`,
  );

  // Large files, 10 % of their lines changed.
  for (const [label, lines] of [["10,000 lines", 10_000], ["about 2 MiB", 28_000]]) {
    await control("scenario", { name: "default" });
    const dir = path.join(root, `large-${lines}`);
    const folders = await makeFolders(dir, { files: 1, lines });
    await control("review-folders", { sessionId: SESSION_IDS.atlas, ...folders });
    await loadPage(app);
    const first = [];
    const list = [];
    const task = [];
    const gap = [];
    const lineDiff = [];
    const answer = [];
    for (let i = 0; i < runs; i++) {
      const r = await openReview(app);
      list.push(r.list - r.clicked);
      first.push(r.firstLine - r.clicked);
      task.push(r.longestTask);
      gap.push(r.longestGap);
      lineDiff.push(await workerLineDiffMs(page));
      answer.push(r.answer);
      await closeReview(page);
    }
    const git = [];
    for (let i = 0; i < runs; i++) git.push(await gitDiffMs(dir, "origin/src/m0000.ts", "workspace/src/m0000.ts"));
    let bytes = 0;
    for (let i = 0; i < lines; i++) bytes += line(i).length;
    console.log(
      `${label} (${(bytes / 1048576).toFixed(2)} MiB), 10 % changed, from the press of the review button: change list ${stat(list)}; first drawn diff line ${stat(first)}; longest task ${stat(task)}; longest frame gap ${stat(gap)}; line diff in its worker ${stat(lineDiff)}, its whole answer ${stat(answer)}; git diff --no-index ${stat(git)}`,
    );
  }
} finally {
  await app.close();
  await rm(root, { recursive: true, force: true });
}
