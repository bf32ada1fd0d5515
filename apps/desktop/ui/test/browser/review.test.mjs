// The review view on the real workspace tool: the fake planet reviews real
// folders (baseline, origin, workspace) with `verdanook-workspace`, the page
// shows its records, and an apply swaps the origin on disk.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, beforeEach, test } from "node:test";
import { SESSION_IDS } from "../fake-planet/fake-planet-server.mjs";
import { makeDemoFolders } from "../fake-planet/reviews.mjs";
import { keepScreenshot, seriousViolations } from "./artifacts.mjs";
import { afterDueTimers, startApp, waitUntil } from "./harness.mjs";

const WAIT = { timeout: 30_000 };
// A scroll through a long diff, a viewer's piece joining every frame: generous for a loaded machine.
const SCROLL_THROUGH_MS = 120_000;
// Half-page steps taken on the page between two looks from here.
const SCROLL_STEPS_A_LOOK = 20;
let app;
let root;
let folders;

before(async () => {
  app = await startApp();
});
after(async () => {
  await app?.close();
  if (root) await rm(root, { recursive: true, force: true });
});

// Every test reviews fresh folders of the first session.
beforeEach(async () => {
  await app.control("scenario", { name: "default" });
  if (root) await rm(root, { recursive: true, force: true });
  root = await mkdtemp(path.join(os.tmpdir(), "verdanook-review-test-"));
  folders = await makeDemoFolders(root);
  const answer = await app.control("review-folders", { sessionId: SESSION_IDS.atlas, ...folders });
  assert.deepEqual(answer, { ok: true });
});

async function openReview() {
  const { page } = app;
  // A fresh page each time (a navigation to the same address with its token would stay on the page).
  await page.goto("about:blank", { timeout: 120_000 });
  await page.goto(app.backend.url, { timeout: 120_000 });
  await page.locator('.v1-connection[data-connected="true"]').waitFor(WAIT);
  const start = page.getByRole("button", { name: "Review workspace" });
  await start.waitFor(WAIT);
  await page.waitForFunction(() => {
    const b = [...document.querySelectorAll("button")].find((e) => e.textContent?.includes("Review workspace"));
    return b !== undefined && !b.disabled;
  }, undefined, WAIT);
  await start.click();
  const region = page.getByRole("region", { name: "Review workspace changes" });
  await region.waitFor(WAIT);
  return region;
}

const fileButton = (region, file) =>
  region.getByRole("navigation", { name: "Changed files" }).getByRole("button", { name: new RegExp(`^${file.replace(/[.]/g, "\\.")}`) });

/** `git diff --no-index -U3` of two texts: its added and removed lines, without their marks. */
async function gitDiffLines(before, after) {
  const dir = await mkdtemp(path.join(os.tmpdir(), "verdanook-git-diff-"));
  try {
    await writeFile(path.join(dir, "before"), before);
    await writeFile(path.join(dir, "after"), after);
    const out = await new Promise((resolve, reject) => {
      execFile("git", ["diff", "--no-index", "--no-color", "-U3", "before", "after"], { cwd: dir }, (error, stdout) => {
        // Status 1 means the texts differ.
        if (error && error.code !== 1) reject(error);
        else resolve(stdout);
      });
    });
    const lines = out.split("\n");
    const body = lines.slice(lines.findIndex((l) => l.startsWith("@@")));
    return {
      added: body.filter((l) => l.startsWith("+")).map((l) => l.slice(1)),
      removed: body.filter((l) => l.startsWith("-")).map((l) => l.slice(1)),
    };
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

/** The added and removed lines the diff viewer drew (inside its shadow root), once it drew some. */
async function viewerLines(region) {
  const diff = region.getByRole("region", { name: "Current origin compared with proposed result" });
  await diff.locator("[data-line][data-line-type]").first().waitFor(WAIT);
  const of = (type) =>
    diff.locator(`[data-code] [data-line][data-line-type="${type}"]`).evaluateAll((rows) => rows.map((r) => r.textContent.replace(/\n$/, "")));
  return { added: await of("change-addition"), removed: await of("change-deletion") };
}

/**
 * Every added and removed line of a long diff (drawn in pieces, only near the
 * view), collected by scrolling the viewer from top to bottom until it stays
 * at the bottom with the diff's last added and removed lines (`last`) drawn:
 * pieces still joining the view lengthen it and it moves on.
 */
async function scrolledViewerLines(region, last) {
  const diff = region.getByRole("region", { name: "Current origin compared with proposed result" });
  const seen = new Map();
  const drawn = (type, text) => [...seen.values()].some((row) => row.type === type && row.text === text);
  await waitUntil(
    async () => {
      // Each step looks once two frames have drawn what the last one brought into view.
      const { rows, moved } = await diff.evaluate(async (section, steps) => {
        const rows = [];
        const scroller = section.querySelector(".v1-review-diff-file");
        let moved = true;
        for (let step = 0; step < steps && moved; step++) {
          for (const host of section.querySelectorAll("diffs-container")) {
            for (const row of host.shadowRoot?.querySelectorAll("[data-code] [data-line][data-line-type^='change-']") ?? []) {
              rows.push([row.getAttribute("data-line-type"), Number(row.getAttribute("data-line")), row.textContent.replace(/\n$/, "")]);
            }
          }
          const top = scroller.scrollTop;
          scroller.scrollTop = top + scroller.clientHeight / 2;
          await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
          moved = scroller.scrollTop !== top;
        }
        return { rows, moved };
      }, SCROLL_STEPS_A_LOOK);
      for (const [type, number, text] of rows) seen.set(`${type}:${number}`, { type, number, text });
      return !moved && drawn("change-addition", last.added) && drawn("change-deletion", last.removed);
    },
    () => `the end of the diff with its last changed lines (${seen.size} changed lines drawn so far)`,
    SCROLL_THROUGH_MS,
  );
  const of = (type) => [...seen.values()].filter((row) => row.type === type).sort((a, b) => a.number - b.number).map((row) => row.text);
  return { added: of("change-addition"), removed: of("change-deletion") };
}

/** The page's workers by file name (without the build's hash); each is a file of the page's own origin. */
function workerNames(page) {
  const urls = page.workers().map((w) => new URL(w.url()));
  for (const url of urls) assert.equal(url.origin, new URL(app.backend.url).origin);
  return urls.map((url) => /^\/assets\/(diff-parse-worker|worker)-[\w-]+\.js$/.exec(url.pathname)?.[1] ?? url.pathname).sort();
}

/**
 * The scripts a worker's main script reaches by static or dynamic import, each
 * with the scripts it imports (a bounded walk over the page's own files).
 */
function importGraph(page, mainUrl) {
  return page.evaluate(async (main) => {
    const seen = new Map();
    const stack = [main];
    while (stack.length > 0 && seen.size < 200) {
      const url = stack.pop();
      if (seen.has(url)) continue;
      const text = await (await fetch(url)).text();
      const imports = [...text.matchAll(/(?:from|import)\s*\(?\s*["'`](\.\/[^"'`]+)["'`]/g)].map((m) => new URL(m[1], url).href);
      seen.set(url, imports);
      stack.push(...imports);
    }
    return [...seen];
  }, mainUrl);
}

async function assertClean() {
  assert.deepEqual(await app.violations(), []);
  assert.deepEqual(app.problems, []);
}

test("the review shows the tool's changes; each diff draws the lines git diff finds, in workers, unified or split", async () => {
  const { page } = app;
  const region = await openReview();
  const items = region.getByRole("navigation", { name: "Changed files" }).getByRole("button");
  assert.deepEqual(await items.allTextContents(), ["README.mdmodified", "src/app.test.tsadded", "src/app.tsconflict"]);
  assert.equal(await region.getByText(folders.origin, { exact: true }).count(), 1);
  assert.equal(await region.getByRole("button", { name: "Next conflict · 1" }).count(), 1);

  const texts = {
    "README.md": [await readFile(path.join(folders.origin, "README.md"), "utf8"), await readFile(path.join(folders.workspace, "README.md"), "utf8")],
    "src/app.test.ts": ["", await readFile(path.join(folders.workspace, "src/app.test.ts"), "utf8")],
  };
  for (const [file, [before, after]] of Object.entries(texts)) {
    await fileButton(region, file).click();
    await region.getByRole("heading", { name: file, exact: true }).waitFor(WAIT);
    assert.deepEqual(await viewerLines(region), await gitDiffLines(before, after), file);
  }

  // The layout toggles; Unified first, and again for each path's fresh viewer.
  await fileButton(region, "README.md").click();
  await region.getByRole("heading", { name: "README.md", exact: true }).waitFor(WAIT);
  const unified = region.getByRole("button", { name: "Unified" });
  const split = region.getByRole("button", { name: "Split" });
  assert.equal(await unified.getAttribute("aria-pressed"), "true");
  assert.equal(await split.getAttribute("aria-pressed"), "false");
  await split.click();
  assert.equal(await split.getAttribute("aria-pressed"), "true");
  assert.equal(await unified.getAttribute("aria-pressed"), "false");
  await region.locator('[data-diff-type="split"]').first().waitFor(WAIT);
  assert.deepEqual(await viewerLines(region), await gitDiffLines(...texts["README.md"]));

  // Highlighting ran in two workers, the page's own files.
  assert.deepEqual(workerNames(page), ["worker", "worker"]);
  // No script the worker loads imports the worker's main script back: WebKit
  // may evaluate it again for such an import, and that second copy answers
  // the worker's requests with its own, never initialised, handlers.
  const main = page.workers()[0].url();
  const graph = await importGraph(page, main);
  assert.ok(graph.length > 2, `the worker loads its highlighter lazily: ${graph.map(([url]) => url).join(", ")}`);
  for (const [url, imports] of graph) assert.ok(!imports.includes(main), `${url} imports the worker's main script`);
  await keepScreenshot(page, "review");
  assert.deepEqual(await seriousViolations(page), []);
  await assertClean();
});

test("a conflict settled by an edited result, then apply: the folder holds the merge and the backup holds the old origin", async () => {
  const { page } = app;
  const region = await openReview();
  const apply = region.getByRole("button", { name: "Apply workspace" });
  assert.equal(await apply.isDisabled(), true);
  await region.getByRole("button", { name: "Next conflict · 1" }).click();
  await region.getByRole("heading", { name: "src/app.ts", exact: true }).waitFor(WAIT);
  await region.getByText("Origin and session changed this path differently.").waitFor(WAIT);
  const merged = region.getByRole("textbox", { name: "Merged result" });
  assert.match(await merged.inputValue(), /^<<<<<<< Current origin\n/);
  // Its conflict markers are drawn as markers: not as the added lines they are against the origin.
  const diff = region.getByRole("region", { name: "Current origin compared with proposed result" });
  await diff.locator("[data-code] [data-line][data-conflict-marker]").first().waitFor(WAIT);
  const added = await diff
    .locator('[data-code] [data-line][data-line-type="change-addition"]')
    .evaluateAll((rows) => rows.map((r) => ({ text: r.textContent.replace(/\n$/, ""), marker: r.hasAttribute("data-conflict-marker"), background: getComputedStyle(r).backgroundColor })));
  const markers = added.filter((row) => /^(?:<{7}|\|{7}|>{7})(?: |$)|^={7}$/.test(row.text));
  assert.deepEqual(markers.map((row) => row.text.slice(0, 7)), ["<<<<<<<", "|||||||", "=======", ">>>>>>>"]);
  assert.ok(markers.every((row) => row.marker), JSON.stringify(added));
  const lines = added.filter((row) => !row.marker);
  assert.ok(lines.length > 0 && lines.every((row) => row.background !== markers[0].background), JSON.stringify(added));

  const settled = 'export const greeting = "hello, origin and session";\nexport const answer = 42;\n';
  await merged.fill(settled);
  await region.getByRole("button", { name: "Resolve edited results first" }).waitFor(WAIT);
  // The diff follows the edit: origin against the edited result.
  const origin = await readFile(path.join(folders.origin, "src/app.ts"), "utf8");
  assert.deepEqual(await viewerLines(region), await gitDiffLines(origin, settled));

  await region.getByRole("button", { name: "Use edited result" }).click();
  await fileButton(region, "src/app.ts").filter({ hasText: "Resolved" }).waitFor(WAIT);
  assert.equal(await region.getByRole("button", { name: /Next conflict/ }).count(), 0);
  await apply.waitFor(WAIT);
  await page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "Apply workspace" && !b.disabled), undefined, WAIT);
  await apply.click();

  const status = region.getByRole("status");
  await status.getByText("Workspace applied.").waitFor(WAIT);
  await status.getByText("The previous directory is retained at:").waitFor(WAIT);
  const backup = (await status.locator("code").textContent()).trim();
  assert.equal(path.dirname(backup), path.dirname(folders.origin));
  assert.match(path.basename(backup), /^\.verdanook-backup-[0-9a-f-]{36}$/);
  await keepScreenshot(page, "review-applied");

  // On disk: the origin is the merge, the backup the origin as it was.
  assert.equal(await readFile(path.join(folders.origin, "src/app.ts"), "utf8"), settled);
  assert.equal(await readFile(path.join(folders.origin, "README.md"), "utf8"), await readFile(path.join(folders.workspace, "README.md"), "utf8"));
  assert.equal(await readFile(path.join(folders.origin, "src/app.test.ts"), "utf8"), await readFile(path.join(folders.workspace, "src/app.test.ts"), "utf8"));
  assert.equal(await readFile(path.join(backup, "src/app.ts"), "utf8"), origin);
  assert.deepEqual((await readdir(path.join(backup, "src"))).sort(), ["app.ts"]);

  // The planet now refuses to cancel the applied review: it closes anyway.
  await app.control("options", { refuseCancelAfterApply: true });
  try {
    await region.getByRole("button", { name: "Close review" }).click();
    await region.waitFor({ state: "detached", ...WAIT });
  } finally {
    await app.control("options", { refuseCancelAfterApply: false });
  }
  await page.getByRole("button", { name: "View review" }).waitFor(WAIT);
  await assertClean();
});

test("a conflict settled by a whole-path choice; an origin changed since the review fails apply with its text and loses nothing", async () => {
  const { page } = app;
  const region = await openReview();
  await fileButton(region, "src/app.ts").click();
  await region.getByRole("button", { name: "Use session" }).click();
  await fileButton(region, "src/app.ts").filter({ hasText: "Resolved" }).waitFor(WAIT);
  await page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "Apply workspace" && !b.disabled), undefined, WAIT);

  // Someone edits the origin after the review.
  const changed = "# Atlas\n\nEdited by hand meanwhile.\n";
  await writeFile(path.join(folders.origin, "README.md"), changed);
  const before = (await readdir(root)).sort();
  await region.getByRole("button", { name: "Apply workspace" }).click();
  const alert = region.getByRole("alert");
  await alert.waitFor(WAIT);
  assert.match(await alert.textContent(), /Origin changed\. Close review and review the new trees\.$/);

  // Nothing moved: the origin keeps the hand edit, no backup or staging appeared, the plan stays.
  assert.equal(await readFile(path.join(folders.origin, "README.md"), "utf8"), changed);
  const afterNames = (await readdir(root)).sort().filter((n) => !n.startsWith(".verdanook-origin-"));
  assert.deepEqual(afterNames, before);
  assert.equal(await region.getByRole("navigation", { name: "Changed files" }).getByRole("button").count(), 3);
  assert.equal(await region.getByRole("button", { name: "Apply workspace" }).isDisabled(), false);
  await keepScreenshot(page, "review-apply-failed");

  // Closing an unapplied review cancels it at the planet; a new review sees the new origin.
  await region.getByRole("button", { name: "Close review" }).click();
  await region.waitFor({ state: "detached", ...WAIT });
  // Both sides changed the README's line now: a conflict that starts from the hand edit.
  const again = await openReview();
  await fileButton(again, "README.md").filter({ hasText: "conflict" }).waitFor(WAIT);
  await fileButton(again, "README.md").click();
  const proposed = await again.getByRole("textbox", { name: "Merged result" }).inputValue();
  assert.match(proposed, /\n<<<<<<< Current origin\nEdited by hand meanwhile\.\n/);
  assert.deepEqual(await viewerLines(again), await gitDiffLines(changed, proposed));
  assert.deepEqual(app.problems, []);
});

test("the viewer's code stays out of the app's start and arrives, workers started, while the planet works out the plan", async () => {
  const { page, control } = app;
  await page.goto("about:blank", { timeout: 120_000 });
  await page.goto(app.backend.url, { timeout: 120_000 });
  await page.locator('.v1-connection[data-connected="true"]').waitFor(WAIT);
  const start = page.getByRole("button", { name: "Review workspace" });
  await page.waitForFunction(() => {
    const b = [...document.querySelectorAll("button")].find((e) => e.textContent?.includes("Review workspace"));
    return b !== undefined && !b.disabled;
  }, undefined, WAIT);
  const viewerFetched = () =>
    page.evaluate(() => performance.getEntriesByType("resource").some((e) => /^\/assets\/review-diff-[\w-]+\.js$/.test(new URL(e.name).pathname)));
  assert.equal(await viewerFetched(), false, "the app's start fetched the diff viewer");
  assert.deepEqual(workerNames(page), []);

  // The plan is held back until the viewer is ready: nothing but the request itself may start it.
  await control("fault", { method: "POST", pathRegex: "/reviews$", kind: "hang", times: 1 });
  await start.click();
  await page.waitForFunction(
    () => performance.getEntriesByType("resource").some((e) => /^\/assets\/review-diff-[\w-]+\.js$/.test(new URL(e.name).pathname)),
    undefined,
    WAIT,
  );
  await waitUntil(() => workerNames(page).length >= 2, () => `two highlighting workers (${workerNames(page).join(", ") || "none"} so far)`);
  assert.deepEqual(workerNames(page), ["worker", "worker"]);

  // Released only once the planet holds the request: on a loaded machine the
  // planet client may start after the viewer is in, and a release before it
  // would leave its hang to run out.
  await app.logged((e) => e.method === "POST" && /\/reviews$/.test(e.path) && e.t1 === undefined, "the plan's request");
  // The page has had its chance to open the review early: the viewer and its
  // workers are in, the request is out, and a timer set now has run.
  await afterDueTimers(page);
  const region = page.getByRole("region", { name: "Review workspace changes" });
  assert.equal(await region.count(), 0, "the review opened before its plan came");
  await control("release");
  await region.waitFor(WAIT);
  assert.deepEqual(await viewerLines(region), await gitDiffLines(
    await readFile(path.join(folders.origin, "README.md"), "utf8"),
    await readFile(path.join(folders.workspace, "README.md"), "utf8"),
  ));
  assert.deepEqual(workerNames(page), ["worker", "worker"]);
  await assertClean();
});

test("a long file's line diff is worked out in a worker of its own, drawn from its first hunk, and every changed line is drawn on scrolling", async () => {
  const { page } = app;
  const line = (i, tag = "") => `export const value${i} = compute(${i}, "${"x".repeat(24)}")${tag};\n`;
  let before = "";
  let after = "";
  // Every tenth line becomes three: changes enough that the line diff is anchored on the unchanged lines.
  for (let i = 0; i < 3000; i++) {
    before += line(i);
    after += i % 10 === 5 ? [" + 1", " + 2", " + 3"].map((tag) => line(i, tag)).join("") : line(i);
  }
  for (const [folder, text] of [[folders.baseline, before], [folders.origin, before], [folders.workspace, after]]) {
    await writeFile(path.join(folder, "src/long.ts"), text);
  }
  const region = await openReview();
  await fileButton(region, "src/long.ts").click();
  const diff = region.getByRole("region", { name: "Current origin compared with proposed result" });
  await diff.locator("[data-code] [data-line]").first().waitFor(WAIT);
  assert.deepEqual(workerNames(page), ["diff-parse-worker", "worker", "worker"]);
  // The first hunk, as git diff finds it, is drawn (only rows in view are).
  const { added, removed } = await gitDiffLines(before, after);
  const drawn = await viewerLines(region);
  assert.equal(drawn.added[0], added[0]);
  assert.equal(drawn.removed[0], removed[0]);
  assert.ok(drawn.added.length < added.length, "rows out of view are not drawn");
  // Scrolled from top to bottom, the pieces draw every changed line git diff finds, in both layouts.
  const last = { added: added.at(-1), removed: removed.at(-1) };
  assert.deepEqual(await scrolledViewerLines(region, last), { added, removed });
  await region.getByRole("button", { name: "Split" }).click();
  await diff.locator(".v1-review-diff-file").evaluate((scroller) => (scroller.scrollTop = 0));
  assert.deepEqual(await scrolledViewerLines(region, last), { added, removed });
  await assertClean();
});
