// Shared set-up of the browser tests: the fake planet, the desktop's loopback
// test executable (the real backend serving the embedded page) with the fake
// planet as its planet client, and Debian's Chromium driven by
// playwright-core. Everything listens on 127.0.0.1 only; everything started
// here is closed by the returned close().
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { startFakePlanet } from "../fake-planet/fake-planet-server.mjs";
import { FAKE_PLANET_CLI, startLoopback } from "../support/loopback.mjs";

export const CHROMIUM = process.env.VERDANOOK_CHROMIUM ?? "/usr/bin/chromium";
// Waits for a condition: generous, as the machine may be loaded; a wait
// that gives up fails its test.
export const CONDITION_DEADLINE_MS = 30_000;
const POLL_INTERVAL_MS = 50;

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export async function launchBrowser() {
  const profile = await mkdtemp(path.join(os.tmpdir(), "verdanook-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 820 },
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/** Starts fake planet + loopback backend + Chromium; `page` has diagnostics attached; `env` adds to the backend's environment. */
export async function startApp({ env = {} } = {}) {
  const fake = await startFakePlanet();
  const home = await mkdtemp(path.join(os.tmpdir(), "verdanook-home-"));
  const backend = await startLoopback({
    env: {
      ...process.env,
      VERDANOOK_HOME: home,
      FAKE_PLANET_URL: fake.url,
      VERDANOOK_NODE: process.execPath,
      VERDANOOK_PLANET_CLI: FAKE_PLANET_CLI,
      ...env,
    },
  });
  const browser = await launchBrowser();
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  const problems = [];
  page.on("console", (message) => {
    // A highlighting worker's refused request is only a warning on the page
    // (the rows stay, unhighlighted), but it is a fault to find.
    if (message.type() === "error" || /highlighting worker/.test(message.text())) problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });

  const control = async (name, body) => {
    const response = await fetch(`${fake.url}/__control/${name}`, {
      method: name === "log" ? "GET" : "POST",
      body: name === "log" ? undefined : JSON.stringify(body ?? {}),
    });
    return response.json();
  };

  return {
    fake,
    backend,
    page,
    problems,
    control,
    /** The first planet request of the log that `match` accepts, once it is there. */
    logged: (match, what) =>
      waitUntil(async () => (await control("log")).find(match), `the planet to receive ${what}`),
    violations: () => page.evaluate(() => window.__cspViolations ?? []),
    async close() {
      await control("release").catch(() => {});
      await browser.close();
      await backend.close();
      await fake.close();
      await rm(home, { recursive: true, force: true });
    },
  };
}

/** Planet requests of the log whose path matches, in arrival order. */
export function requestsTo(log, pattern) {
  return log.filter((entry) => pattern.test(entry.path)).sort((a, b) => a.t0 - b.t0);
}

/** Pairs of requests that were outstanding at the same time at the planet. */
export function overlaps(entries) {
  const found = [];
  for (let i = 1; i < entries.length; i++) {
    const before = entries[i - 1];
    if (before.t1 === undefined || entries[i].t0 < before.t1) found.push([before, entries[i]]);
  }
  return found;
}

/**
 * Polls `check` (it may be async) until it gives a truthy value, and
 * returns that value; past `timeoutMs` it fails naming `what` (a text, or a
 * function giving one, called then).
 */
export async function waitUntil(check, what, timeoutMs = CONDITION_DEADLINE_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${typeof what === "function" ? what() : what}`);
    }
    await new Promise((resolve) => setTimeout(resolve, POLL_INTERVAL_MS));
  }
}

/**
 * Resolves once the page has run a zero-delay timer set now and then drawn
 * a frame: every timer of the page already due has fired, and what it
 * changed is rendered. The later event a check of "it did not happen" waits
 * for, where what it guards against would come from such a timer.
 */
export function afterDueTimers(page) {
  return page.evaluate(
    (limitMs) =>
      new Promise((resolve, reject) => {
        const limit = setTimeout(() => reject(new Error("the page drew no frame")), limitMs);
        setTimeout(() =>
          requestAnimationFrame(() => {
            clearTimeout(limit);
            resolve();
          }),
        );
      }),
    CONDITION_DEADLINE_MS,
  );
}

/** The planet request a request of the page carries ({method, path, body?}), if it is one. */
function planetRequestOf(request) {
  if (request.method() !== "POST" || !request.url().endsWith("/__verdanook/invoke")) return undefined;
  try {
    const message = JSON.parse(request.postData() ?? "");
    return message?.cmd === "planet_request" ? message.args?.request : undefined;
  } catch {
    return undefined;
  }
}

/**
 * Notes the planet requests the page makes from now on, in the order it
 * makes them. settle() waits for the page's next planet request, stops
 * noting, waits for the answer of each one noted before it and resolves
 * with those ({method, path, body?}): whatever the page sent before then
 * has reached the planet and is in its log. The later event a check of
 * "sent once" waits for.
 */
export function watchPlanetRequests(page) {
  const made = [];
  const note = (request) => {
    const planet = planetRequestOf(request);
    if (!planet) return;
    const entry = { request, planet, answered: false };
    // A request cut off by a reload is never answered; it ends as failed.
    request.response().then(
      () => (entry.answered = true),
      () => (entry.answered = true),
    );
    made.push(entry);
  };
  page.on("request", note);
  return {
    async settle() {
      let next;
      try {
        next = await page.waitForRequest((request) => planetRequestOf(request) !== undefined, { timeout: CONDITION_DEADLINE_MS });
      } finally {
        page.off("request", note);
      }
      // The next request was noted first: the listeners run in the order they were added.
      const at = made.findIndex((entry) => entry.request === next);
      const before = at < 0 ? made : made.slice(0, at);
      await waitUntil(
        () => before.every((entry) => entry.answered),
        () => `answers to ${before.filter((entry) => !entry.answered).map((entry) => `${entry.planet.method} ${entry.planet.path}`).join(", ")}`,
      );
      return before.map((entry) => entry.planet);
    },
  };
}
