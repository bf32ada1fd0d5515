// Reviews on real folders: for a session given three folders (the baseline
// it started from, the origin and its workspace), the fake planet answers the
// review requests by running the real workspace tool, so the page sees the
// tool's own review records and an apply really swaps the origin on disk,
// leaving the previous origin beside it as the backup.
//
//   capture (baseline, origin, workspace)  -> three digests
//   review BASELINE ORIGIN WORKSPACE [--choices FILE]  -> {analysis, merged}
//   apply REQUEST                          -> {backup, digest}
//
// A session without folders keeps the server's fixed review fixture.
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { builtPath, unbuilt } from "../support/build-tree.mjs";

/** The tool: $VERDANOOK_WORKSPACE_TOOL, else the named build tree's (undefined when none is named). */
export const WORKSPACE_TOOL = builtPath("VERDANOOK_WORKSPACE_TOOL", "workspace/verdanook-workspace");

// Review records carry texts of up to 2 MiB per side for every change.
const OUTPUT_LIMIT = 512 * 1024 * 1024;
// A run on a loaded machine may take long; a hung one must still end.
const RUN_LIMIT_MS = 120_000;
const TOOL_PREFIX = "verdanook-workspace: ";

const fail = (message) => {
  throw { message };
};

/** Runs the tool; resolves with its parsed record, or fails with its error line. */
function runTool(tool, args) {
  return new Promise((resolve, reject) => {
    execFile(tool, args, { maxBuffer: OUTPUT_LIMIT, timeout: RUN_LIMIT_MS, encoding: "utf8" }, (error, stdout, stderr) => {
      if (error) {
        const line = stderr.trim().split("\n").at(-1) ?? "";
        reject({ message: line.startsWith(TOOL_PREFIX) ? line.slice(TOOL_PREFIX.length) : line || String(error.message) });
        return;
      }
      try {
        resolve(JSON.parse(stdout));
      } catch {
        reject({ message: "the workspace tool printed no record" });
      }
    });
  });
}

export class WorkspaceReviews {
  /** `tool`: the workspace tool; the store, choices and journals go into a fresh directory below `tmp`. */
  constructor({ tool = WORKSPACE_TOOL, tmp = os.tmpdir() } = {}) {
    this.tool = tool;
    this.tmp = tmp;
    this.root = undefined;
    this.folders = new Map();
    this.reviews = new Map();
    this.count = 0;
  }

  /** Why the tool cannot run, or undefined when it can. */
  get unavailable() {
    return unbuilt(this.tool, "VERDANOOK_WORKSPACE_TOOL");
  }

  async dir() {
    this.root ??= await mkdtemp(path.join(this.tmp, "verdanook-fake-reviews-"));
    return this.root;
  }

  /** Gives a session its three folders; its reviews run on them from now on. */
  register(sessionId, { baseline, origin, workspace }) {
    for (const folder of [baseline, origin, workspace]) {
      if (typeof folder !== "string" || !path.isAbsolute(folder)) fail("review folders must be absolute paths");
    }
    this.folders.set(sessionId, { baseline, origin, workspace });
    this.reviews.delete(sessionId);
  }

  has(sessionId) {
    return this.folders.has(sessionId);
  }

  async workspace(...args) {
    const store = path.join(await this.dir(), "store");
    return runTool(this.tool, ["--store", store, ...args]);
  }

  async capture(folder) {
    return (await this.workspace("capture", folder)).digest;
  }

  /** Runs review over the session's captured trees with its choices so far. */
  async review(review) {
    const args = ["review", review.digests.baseline, review.digests.origin, review.digests.workspace];
    if (review.choices.size > 0) {
      const file = path.join(await this.dir(), `choices-${review.id}.json`);
      await writeFile(file, JSON.stringify(Object.fromEntries(review.choices)));
      args.push("--choices", file);
    }
    const output = await this.workspace(...args);
    review.analysis = output.analysis;
    review.merged = output.merged;
  }

  plan(review) {
    const plan = { id: review.id, origin: review.folders.origin, ready: review.analysis.ready, changes: review.analysis.changes };
    if (review.backup !== undefined) plan.receipt = { backup: review.backup };
    return plan;
  }

  /** Captures the three folders and reviews them: a new review. */
  async start(sessionId) {
    const folders = this.folders.get(sessionId) ?? fail("the session has no review folders");
    const digests = {
      baseline: await this.capture(folders.baseline),
      origin: await this.capture(folders.origin),
      workspace: await this.capture(folders.workspace),
    };
    const review = { id: `rev-${++this.count}`, folders, digests, choices: new Map(), analysis: undefined, merged: null, backup: undefined };
    await this.review(review);
    this.reviews.set(sessionId, review);
    return this.plan(review);
  }

  current(sessionId, reviewId) {
    const review = this.reviews.get(sessionId);
    if (!review || review.id !== reviewId) fail("unknown review");
    return review;
  }

  async resolve(sessionId, reviewId, body) {
    const review = this.current(sessionId, reviewId);
    if (review.backup !== undefined) fail("the review was applied");
    const { path: file, choice, text } = body ?? {};
    if (typeof file !== "string" || !["origin", "session", "merged"].includes(choice)) fail("invalid choice");
    const before = review.choices.get(file);
    review.choices.set(file, choice === "merged" ? { choice, text } : { choice });
    try {
      await this.review(review);
    } catch (failure) {
      // A refused choice leaves the review as it was.
      if (before === undefined) review.choices.delete(file);
      else review.choices.set(file, before);
      throw failure;
    }
    return this.plan(review);
  }

  async apply(sessionId, reviewId) {
    const review = this.current(sessionId, reviewId);
    if (review.backup !== undefined) return { backup: review.backup };
    if (!review.analysis.ready || review.merged === null) fail("the review has open conflicts");
    const dir = await this.dir();
    const request = path.join(dir, `apply-${review.id}.json`);
    await writeFile(
      request,
      JSON.stringify({
        origin: review.folders.origin,
        workspace: review.folders.workspace,
        baseline_digest: review.digests.baseline,
        origin_digest: review.digests.origin,
        workspace_digest: review.digests.workspace,
        merged_digest: review.merged,
        journal: path.join(dir, `journal-${review.id}.json`),
      }),
    );
    const receipt = await this.workspace("apply", request);
    review.backup = receipt.backup;
    return { backup: receipt.backup };
  }

  cancel(sessionId) {
    this.reviews.delete(sessionId);
  }

  async close() {
    if (this.root !== undefined) await rm(this.root, { recursive: true, force: true });
    this.root = undefined;
  }
}

/**
 * Answers a review request of a session with folders (a promise), or
 * returns undefined for any other request. `entry` is the session's overview
 * entry, kept consistent: the review id while one is open, "archived" once
 * applied.
 */
export function routeWorkspaceReview(reviews, entry, method, parts, body, options) {
  if (!reviews?.has(entry.id) || parts[2] !== "reviews") return undefined;
  const rest = parts.slice(3);
  if (method === "POST" && rest.length === 0) {
    return reviews.start(entry.id).then((plan) => {
      entry.reviewId = plan.id;
      return plan;
    });
  }
  if (method === "POST" && rest.length === 1 && rest[0] === "cancel") {
    return (async () => {
      const review = reviews.reviews.get(entry.id);
      if (review?.backup !== undefined && options.refuseCancelAfterApply) fail("the review was applied");
      reviews.cancel(entry.id);
      delete entry.reviewId;
      return {};
    })();
  }
  const [reviewId, action] = rest;
  if (reviewId === undefined || rest.length > 2) return undefined;
  if (method === "GET" && action === undefined) {
    return (async () => reviews.plan(reviews.current(entry.id, reviewId)))();
  }
  if (method === "POST" && action === "resolve") return reviews.resolve(entry.id, reviewId, body);
  if (method === "POST" && action === "apply") {
    return reviews.apply(entry.id, reviewId).then((receipt) => {
      entry.phase = "archived";
      return receipt;
    });
  }
  return undefined;
}

/**
 * Three folders for a demonstration, under `root`: a baseline, an origin that
 * changed one line since, and a workspace that changed the same line
 * differently (a conflict), another line cleanly and added a file.
 */
export async function makeDemoFolders(root) {
  const baseline = path.join(root, "baseline");
  const origin = path.join(root, "atlas");
  const workspace = path.join(root, "workspace");
  const files = {
    baseline: { "README.md": "# Atlas\n\nA small parser.\n", "src/app.ts": "export const greeting = \"hello\";\nexport const answer = 41;\n" },
    origin: { "README.md": "# Atlas\n\nA small parser.\n", "src/app.ts": "export const greeting = \"hello, origin\";\nexport const answer = 41;\n" },
    workspace: {
      "README.md": "# Atlas\n\nA small parser, now tested.\n",
      "src/app.ts": "export const greeting = \"hello, session\";\nexport const answer = 42;\n",
      "src/app.test.ts": "import { answer } from \"./app\";\n\nif (answer !== 42) throw new Error(\"wrong answer\");\n",
    },
  };
  for (const [name, folder] of [["baseline", baseline], ["origin", origin], ["workspace", workspace]]) {
    for (const [file, text] of Object.entries(files[name])) {
      await mkdir(path.dirname(path.join(folder, file)), { recursive: true });
      await writeFile(path.join(folder, file), text);
    }
  }
  return { baseline, origin, workspace };
}

/** Bounds of a generated review, so a test's typo cannot exhaust the machine. */
const GENERATED_FILES_LIMIT = 100_000;
const GENERATED_LINE_LIMIT = 100_000;

/** The path of the i-th generated change: a hundred files to a folder. */
export const generatedPath = (i) => `src/pkg${String(Math.floor(i / 100)).padStart(3, "0")}/module${String(i).padStart(5, "0")}.ts`;

/**
 * A review plan without folders, for sizes the workspace tool need not
 * produce by hand: `files` changes, modified, added and deleted in turn,
 * every `conflictEvery`-th of them (from the `conflictEvery`-th on) a text
 * conflict; with `lineLength`, the origin and session texts of each change
 * hold one line that long between two short ones.
 */
export function generatedReviewPlan(origin, { files = 1, conflictEvery = 0, lineLength = 0 } = {}) {
  const count = Math.max(0, Math.min(Number(files) || 0, GENERATED_FILES_LIMIT));
  const every = Math.max(0, Number(conflictEvery) || 0);
  const width = Math.max(0, Math.min(Number(lineLength) || 0, GENERATED_LINE_LIMIT));
  const line = (i, side) => {
    const head = `export const ${side}${i} = "`;
    const tail = `";`;
    if (width === 0) return `${head}${side} ${i}${tail}`;
    return `${head}${"x".repeat(Math.max(0, width - head.length - tail.length))}${tail}`;
  };
  const text = (i, side) => `// ${generatedPath(i)}\n${line(i, side)}\nexport const shared = ${i};\n`;
  const changes = [];
  for (let i = 0; i < count; i++) {
    const path = generatedPath(i);
    const originText = text(i, "origin");
    const sessionText = text(i, "session");
    if (every > 0 && i % every === every - 1) {
      const mergedText = `// ${path}\n<<<<<<< Current origin\n${line(i, "origin")}\n||||||| Baseline\n${line(i, "base")}\n=======\n${line(i, "session")}\n>>>>>>> Session workspace\nexport const shared = ${i};\n`;
      changes.push({ path, kind: "conflict", conflictKind: "text", originText, sessionText, mergedText });
    } else if (i % 3 === 1) {
      changes.push({ path, kind: "added", sessionText, mergedText: sessionText });
    } else if (i % 3 === 2) {
      changes.push({ path, kind: "deleted", originText });
    } else {
      changes.push({ path, kind: "modified", originText, sessionText, mergedText: sessionText });
    }
  }
  return { id: "rev-1", origin, ready: !changes.some((change) => change.kind === "conflict"), changes };
}
