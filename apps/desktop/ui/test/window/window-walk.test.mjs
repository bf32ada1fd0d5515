// The walk in the real window: the desktop's GTK + WebKitGTK window (its
// test build, which lets a WebDriver in when asked) under an X server of
// its own (xvfb-run), driven through WebKitWebDriver on 127.0.0.1, with the
// fake planet as its planet client. It opens a session, sends an input,
// reviews the session's changes on the real workspace tool (one clean, one
// conflicting), settles the conflict, applies, and finds the project folder
// merged with its previous content kept beside it.
//
// Skipped, with the reason printed, only where no display or no driver is
// there (CTest runs it inside xvfb-run).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { SESSION_IDS, startFakePlanet } from "../fake-planet/fake-planet-server.mjs";
import { makeDemoFolders } from "../fake-planet/reviews.mjs";
import { builtPath, unbuilt } from "../support/build-tree.mjs";
import { FAKE_PLANET_CLI } from "../support/loopback.mjs";
import { howItEnded, lastWords } from "../support/peer.mjs";

// CTest names both programs, from the tree it runs in.
const WINDOW = builtPath("VERDANOOK_DESKTOP_TEST_HOOKS", "desktop/bin/verdanook-desktop-test-hooks");
const DRIVER = process.env.VERDANOOK_WEBKIT_DRIVER ?? "/usr/bin/WebKitWebDriver";
const PATIENCE_MS = 60_000;
const POLL_MS = 100;

const missing = !process.env.DISPLAY
  ? "no X display (run it under xvfb-run)"
  : !existsSync(DRIVER)
    ? `${DRIVER} is missing (scripts/setup installs webkit2gtk-driver)`
    : undefined;
if (missing) console.log(`window walk skipped: ${missing}`);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** A free port on 127.0.0.1 for the driver to listen on. */
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/**
 * Polls `probe` until it returns something other than undefined, within the
 * patience; `gone`, when it gives a reason, ends the wait with it at once.
 */
async function eventually(what, probe, gone = () => undefined) {
  const deadline = Date.now() + PATIENCE_MS;
  let last;
  while (Date.now() < deadline) {
    const reason = gone();
    if (reason) throw new Error(`${what}: ${reason}`);
    try {
      const value = await probe();
      if (value !== undefined && value !== false) return value;
    } catch (error) {
      last = error;
    }
    await sleep(POLL_MS);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
}

/** The pids of a process's children (Linux /proc); none when it is gone. */
function childrenOf(pid) {
  try {
    return readdirSync(`/proc/${pid}/task`).flatMap((task) =>
      readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").split(" ").filter(Boolean).map(Number),
    );
  } catch {
    return [];
  }
}

let fake;
let home;
let root;
let driver;
let base;
let session;
let output = "";

async function wd(method, suffix, body, limitMs = PATIENCE_MS) {
  const response = await fetch(`${base}${suffix}`, {
    method,
    signal: AbortSignal.timeout(limitMs),
    headers: { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await response.json();
  if (!response.ok) throw new Error(`${method} ${suffix}: ${JSON.stringify(answer.value ?? answer)}`);
  return answer.value;
}

const script = (source, ...args) => wd("POST", `/session/${session}/execute/sync`, { script: source, args });
const ELEMENT = "element-6066-11e4-a52e-4f735466cecc";

/** The enabled button whose text is `text` (in the element matching `scope`, when given), once there is one. */
function enabledButton(text, scope = "body") {
  return eventually(`an enabled "${text}" button`, async () => {
    const found = await script(
      `const root = document.querySelector(arguments[1]);
       return [...(root?.querySelectorAll("button") ?? [])].find((b) => b.textContent.trim() === arguments[0] && !b.disabled) ?? null;`,
      text,
      scope,
    );
    return found ? (found[ELEMENT] ?? Object.values(found)[0]) : undefined;
  });
}

async function click(elementId) {
  await wd("POST", `/session/${session}/element/${elementId}/click`, {});
}

/** Whether the page, shadow roots included, holds an element matching `css` (a bounded walk). */
const deepHas = (css, scope) =>
  script(
    `const stack = [document.querySelector(arguments[1])];
     for (let seen = 0; stack.length > 0 && seen < 100000; seen++) {
       const node = stack.pop();
       if (!node) continue;
       if (node.matches?.(arguments[0])) return true;
       if (node.shadowRoot) stack.push(node.shadowRoot);
       stack.push(...node.children);
     }
     return false;`,
    css,
    scope,
  );

async function element(css) {
  const found = await eventually(`an element ${css}`, async () => {
    const list = await wd("POST", `/session/${session}/elements`, { using: "css selector", value: css });
    return list.length > 0 ? list[0] : undefined;
  });
  return found[ELEMENT] ?? Object.values(found)[0];
}

before(async () => {
  if (missing) return;
  const unavailable = unbuilt(WINDOW, "VERDANOOK_DESKTOP_TEST_HOOKS");
  if (unavailable) throw new Error(`the window's test build: ${unavailable}`);
  fake = await startFakePlanet();
  if (fake.reviews.unavailable) throw new Error(`the workspace tool: ${fake.reviews.unavailable}`);
  home = await mkdtemp(path.join(os.tmpdir(), "verdanook-window-walk-"));
  root = await mkdtemp(path.join(os.tmpdir(), "verdanook-window-walk-project-"));
  const port = await freePort();
  // The driver starts the window with its own environment: the app's settings go to the driver.
  driver = spawn(DRIVER, [`--port=${port}`, "--host=127.0.0.1"], {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: home,
      XDG_CACHE_HOME: home,
      XDG_CONFIG_HOME: home,
      VERDANOOK_HOME: path.join(home, "state"),
      VERDANOOK_TEST_AUTOMATION: "1",
      MESA_SHADER_CACHE_DISABLE: "true",
      FAKE_PLANET_URL: fake.url,
      VERDANOOK_NODE: process.execPath,
      VERDANOOK_PLANET_CLI: FAKE_PLANET_CLI,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  // The test build writes the page's console to its output; the window is the driver's child.
  for (const stream of [driver.stdout, driver.stderr]) {
    stream.setEncoding("utf8");
    stream.on("data", (part) => {
      output += part;
    });
  }
  base = `http://127.0.0.1:${port}`;
  const ended = () =>
    driver.exitCode !== null || driver.signalCode !== null
      ? `${DRIVER} ${howItEnded(driver.exitCode, driver.signalCode)}; its last words: ${lastWords(output)}`
      : undefined;
  await eventually("the driver", async () => (await wd("GET", "/status")).ready === true || undefined, ended).catch(
    (failure) => {
      throw ended() ? failure : new Error(`${failure.message}; the driver's last words: ${lastWords(output)}`);
    },
  );
  const created = await wd("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: WINDOW, args: ["--automation"] } } },
  }).catch((failure) => {
    throw new Error(`the window did not open: ${failure.message}; ${ended() ?? `the last words: ${lastWords(output)}`}`);
  });
  session = created.sessionId;
});

after(async () => {
  // The page's console, to tell from the test's output what the window saw.
  const consoleLines = output.split("\n").filter((line) => /CONSOLE|Refused to/.test(line));
  if (consoleLines.length > 0) console.log(`the page's console:\n${consoleLines.join("\n")}`);
  if (session) await wd("DELETE", `/session/${session}`, undefined, 15_000).catch(() => undefined);
  if (driver && driver.exitCode === null) {
    // A window the driver could not close outlives it and holds its output
    // pipes, which would keep this test from ever ending: it is ended too.
    const windows = childrenOf(driver.pid);
    driver.kill("SIGTERM");
    await Promise.race([new Promise((resolve) => driver.once("exit", resolve)), sleep(10_000)]);
    if (driver.exitCode === null && driver.signalCode === null) driver.kill("SIGKILL");
    const signal = (pid, name) => {
      try {
        process.kill(pid, name);
        return true;
      } catch {
        return false; // already gone with its driver
      }
    };
    let left = windows.filter((pid) => signal(pid, "SIGTERM"));
    for (let round = 0; left.length > 0 && round < 100; round++) {
      await sleep(POLL_MS);
      left = left.filter((pid) => signal(pid, 0));
    }
    for (const pid of left) signal(pid, "SIGKILL");
  }
  driver?.stdout.destroy();
  driver?.stderr.destroy();
  await fake?.close();
  // The window may still be leaving: its caches are written until it is gone.
  if (home) await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  if (root) await rm(root, { recursive: true, force: true });
});

test("in the real window: a session opened, an input sent, its changes reviewed, settled and applied", { skip: missing }, async () => {
  const folders = await makeDemoFolders(root);
  const routed = await fetch(`${fake.url}/__control/review-folders`, {
    method: "POST",
    body: JSON.stringify({ sessionId: SESSION_IDS.atlas, ...folders }),
  });
  assert.deepEqual(await routed.json(), { ok: true });

  const url = await wd("GET", `/session/${session}/url`);
  assert.match(url, /^verdanook:\/\/localhost\//);
  const title = await eventually("the page title", async () => (await wd("GET", `/session/${session}/title`)) || undefined);
  assert.equal(title, "Verdanook");

  // Open the session from the sidebar.
  const row = await element(`.v1-session-row[aria-label^="Atlas: add tests "]`);
  await wd("POST", `/session/${session}/element/${row}/click`, {});
  await eventually("the session's breadcrumb", async () =>
    (await script(`return document.querySelector(".v1-breadcrumb-title")?.textContent ?? ""`)) === "Atlas: add tests" || undefined,
  );
  await element('.v1-connection[data-connected="true"], .v1-composer-input:not([disabled])');

  // Send an input through the composer.
  const text = `Walk through the window ${Date.now()}`;
  const input = await element(".v1-composer-input");
  await eventually("an enabled composer", async () => (await script(`return !arguments[0].disabled`, { [ELEMENT]: input })) || undefined);
  await wd("POST", `/session/${session}/element/${input}/value`, { text });
  const send = await element('.v1-composer button[aria-label="Send"]');
  await eventually("the send button", async () => (await script(`return !arguments[0].disabled`, { [ELEMENT]: send })) || undefined);
  await wd("POST", `/session/${session}/element/${send}/click`, {});

  // The planet accepted it, and the logbook shows it as the user's message.
  await eventually("the input at the planet", () => {
    const records = fake.planet.sessions.get(SESSION_IDS.atlas).logbook.records;
    return records.some((r) => r.body.type === "input_accepted" && r.body.input.text === text) || undefined;
  });
  await eventually("the message in the logbook", async () =>
    (await script(`return document.querySelector("[role='log']")?.textContent.includes(arguments[0]) ?? false`, text)) || undefined,
  );
  // Review once the turn is over, as a person would: after the answer, with
  // the button enabled. Until the page has seen the turn start and end, the
  // button may still be enabled from before the input and turn disabled
  // under the click. One clean change shown as a diff, one conflict settled
  // with the session's side.
  await eventually("the turn settled at the planet", () => fake.planet.sessions.get(SESSION_IDS.atlas).logbook.state.turn === null || undefined);
  await eventually("the answer in the logbook", async () =>
    (await script(`return document.querySelector("[role='log']")?.textContent.includes("Done. Summary:") ?? false`)) || undefined,
  );
  await click(await enabledButton("Review workspace"));
  const REVIEW = '[aria-label="Review workspace changes"]';
  await element(REVIEW).catch(async (failure) => {
    // What the page showed instead: its notices, and whether the click was taken.
    const seen = await script(
      `const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Review workspace");
       const notices = [...document.querySelectorAll('[role="alert"]')].map((n) => n.textContent.trim());
       return JSON.stringify({ button: button ? (button.disabled ? "disabled" : "enabled") : "gone", notices });`,
    ).catch((error) => `unknown (${error.message})`);
    throw new Error(`${failure.message}; the page: ${seen}`);
  });
  await eventually("the changed files", async () => {
    const names = await script(
      `return [...document.querySelectorAll('${REVIEW} nav[aria-label="Changed files"] button')].map((b) => b.textContent)`,
    );
    return names.join("|") === "README.mdmodified|src/app.test.tsadded|src/app.tsconflict" || undefined;
  });
  await eventually("the clean change's diff rows", async () => (await deepHas("[data-line]", REVIEW)) || undefined);
  await click(await enabledButton("Next conflict · 1", REVIEW));
  await click(await enabledButton("Use session", REVIEW));
  await eventually("the conflict resolved", async () =>
    (await script(`return [...document.querySelectorAll('${REVIEW} nav[aria-label="Changed files"] button')].some((b) => b.textContent.startsWith("src/app.ts") && b.textContent.includes("Resolved"))`)) ||
    undefined,
  );

  // Apply: the folder becomes the session's work, its previous content beside it.
  await click(await enabledButton("Apply workspace", REVIEW));
  const backup = await eventually("the applied box", async () => {
    const text = await script(`return document.querySelector('${REVIEW}')?.textContent.includes("Workspace applied.") ? document.querySelector('${REVIEW} [role="status"] code')?.textContent.trim() ?? "" : ""`);
    return text || undefined;
  });
  for (const file of ["README.md", "src/app.ts", "src/app.test.ts"]) {
    assert.equal(await readFile(path.join(folders.origin, file), "utf8"), await readFile(path.join(folders.workspace, file), "utf8"), file);
  }
  assert.equal(path.dirname(backup), root);
  assert.ok((await readdir(root)).includes(path.basename(backup)));
  assert.equal(await readFile(path.join(backup, "src/app.ts"), "utf8"), 'export const greeting = "hello, origin";\nexport const answer = 41;\n');

  // No console error and no refusal by the content security policy on the way.
  const problems = output.split("\n").filter((line) => /CONSOLE.*ERROR|Refused to|securitypolicyviolation/i.test(line));
  assert.deepEqual(problems, []);
});
