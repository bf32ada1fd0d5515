// What the benchmarks share: their command-line options, Debian's Chromium
// in a throw-away profile, and the median / p95 figure they print.
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

/** The value after `--name` on the command line, else `fallback`. */
export function option(name, fallback) {
  const args = process.argv.slice(2);
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : fallback;
}

/** Headless Chromium in a fresh profile; `close()` ends it and removes the profile. */
export async function launchChromium(extra = {}) {
  const profile = await mkdtemp(path.join(os.tmpdir(), "verdanook-bench-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.VERDANOOK_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    ...extra,
  });
  return {
    context,
    page: context.pages()[0] ?? (await context.newPage()),
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/** "median / p95" of a list of milliseconds. */
export function stat(list) {
  const sorted = [...list].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `${at(0.5).toFixed(1)} / ${at(0.95).toFixed(1)}`;
}
