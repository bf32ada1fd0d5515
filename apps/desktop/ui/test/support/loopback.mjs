// Starts the desktop's loopback test executable (verdanook-desktop-loopback):
// the real backend and the embedded page on 127.0.0.1. Its first line of
// output is the page's address with the per-launch token.
import { spawn } from "node:child_process";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { builtPath, unbuilt } from "./build-tree.mjs";
import { howItEnded, lastWords } from "./peer.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

/** The executable: $VERDANOOK_DESKTOP_LOOPBACK, else the named build tree's (undefined when none is named). */
export const LOOPBACK = builtPath("VERDANOOK_DESKTOP_LOOPBACK", "desktop/bin/verdanook-desktop-loopback");

export const FAKE_PLANET_CLI = path.resolve(here, "../fake-planet/fake-planet-cli.mjs");

const START_DEADLINE_MS = 60_000;
const STOP_DEADLINE_MS = 30_000;

/**
 * Starts the executable with `env` (the app's environment: VERDANOOK_HOME,
 * VERDANOOK_NODE, VERDANOOK_PLANET_CLI, FAKE_PLANET_URL, ...). Resolves with
 * {url, origin, token, port, child, exited, stderr(), close()}; `exited`
 * resolves with the exit {code, signal}; close() sends SIGTERM and waits
 * for it.
 */
export function startLoopback({ env = process.env, executable = LOOPBACK } = {}) {
  const unavailable = unbuilt(executable, "VERDANOOK_DESKTOP_LOOPBACK");
  if (unavailable) return Promise.reject(new Error(`the loopback executable: ${unavailable}`));
  const child = spawn(executable, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (part) => {
    stderr += part;
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));

  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`${executable} printed no address within ${START_DEADLINE_MS} ms; its last words: ${lastWords(stderr)}`));
    }, START_DEADLINE_MS);
    child.once("error", (error) => {
      clearTimeout(timer);
      reject(error);
    });
    // Once its output has ended too, so that its last words are all in.
    child.once("close", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${executable} ${howItEnded(code, signal)} before printing its address; its last words: ${lastWords(stderr)}`));
    });
    lines.once("line", (line) => {
      clearTimeout(timer);
      const match = /^(http:\/\/127\.0\.0\.1:(\d+))\/#t=([0-9a-f]{32})$/.exec(line);
      if (!match) {
        child.kill("SIGKILL");
        reject(new Error(`unexpected first line from ${executable}: ${line}`));
        return;
      }
      resolve({
        url: line,
        origin: match[1],
        port: Number(match[2]),
        token: match[3],
        child,
        exited,
        stderr: () => stderr,
        async close() {
          if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
          const kill = setTimeout(() => child.kill("SIGKILL"), STOP_DEADLINE_MS);
          const status = await exited;
          clearTimeout(kill);
          return status;
        },
      });
    });
  });
}
