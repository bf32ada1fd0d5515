#!/usr/bin/env node
// Cost of one session-state poll in Chromium for long sessions: parse the
// answer, check its shape, replay the new records onto the cached state
// and compare the result with the served state. Prints medians and p95 for
// states of about 0.5, 5 and 20 MB, with the naive canonical-text compare
// beside the structural compare the merge uses.
//
//   node bench/state-poll.mjs [--sizes 0.5,5,20] [--runs 30]
import path from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { launchChromium, option } from "./bench-support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const sizes = option("sizes", "0.5,5,20").split(",").map(Number);
const runs = Number(option("runs", "30"));

const bundle = await build({
  configFile: false,
  logLevel: "silent",
  build: {
    write: false,
    minify: true,
    lib: { entry: path.join(here, "state-poll-entry.ts"), formats: ["iife"], name: "VerdanookBench", fileName: () => "bench.js" },
  },
});
const code = (Array.isArray(bundle) ? bundle[0] : bundle).output[0].code;

const browser = await launchChromium();

try {
  const page = browser.page;
  await page.addScriptTag({ content: code });
  console.log(`state poll cost in ${await page.evaluate(() => navigator.userAgent.match(/Chrome\/[\d.]+/)?.[0])}, ${runs} runs each (median / p95, ms)`);
  console.log("size MB | records | parse | shape check | merge, idle (compare) | compare alone | canonical text compare | whole idle poll | merge, 1 new record");
  for (const megabytes of sizes) {
    const row = await page.evaluate(
      ({ megabytes, runs }) => {
        const B = globalThis.VerdanookBench;
        const S = "0f5c2a9e-3b1d-4c8e-9a7f-1e2d3c4b5a69";
        const binding = { sessionId: S, planetId: "planet-a", leaseEpoch: 3, generation: "gen-3", dockId: "desk-7f3", runtimeDigest: "7c4a8d09ca3762af61e59520943dc26494f8941b7c4a8d09ca3762af61e59520" };
        const records = [];
        const push = (body) => records.push({ schema: 1, cursor: records.length + 1, binding: { ...binding }, body });
        const prose = (n, seed) => {
          let out = "";
          const words = ["moon", "planet", "logbook", "replay", "state", "cursor", "binding", "workspace", "review", "merge", "the", "and", "of"];
          for (let i = 0; out.length < n; i++) out += words[(i * 7 + seed) % words.length] + (i % 12 === 11 ? ".\n" : " ");
          return out;
        };
        push({ type: "runtime_activated" });
        let turn = 0;
        let approx = 0;
        const target = megabytes * 1024 * 1024;
        // Each turn: an input, a model call asking for a file, the file, a final answer.
        while (approx < target) {
          turn++;
          const input = { sessionId: S, leaseEpoch: 3, generation: "gen-3", clientId: "desk-7f3", inputId: `input-${turn}`, text: prose(300, turn), mode: "prompt" };
          push({ type: "input_accepted", input, turnId: `turn-${turn}` });
          push({ type: "model_started" });
          push({ type: "model_completed", response: { text: prose(600, turn + 1), tools: [{ id: `call-${turn}`, name: "read_file", arguments: JSON.stringify({ path: `src/file-${turn}.ts` }) }] } });
          push({ type: "tool_started", callId: `call-${turn}` });
          push({ type: "tool_completed", callId: `call-${turn}`, text: prose(2400, turn + 2), failed: false });
          push({ type: "model_started" });
          push({ type: "model_completed", response: { text: prose(1200, turn + 3), tools: [] } });
          push({ type: "turn_settled" });
          approx += 300 * 2 + 600 + 2400 + 1200 + 700;
        }
        const cached = B.replayRecords(null, records);
        const session = { id: S, title: "t", origin: "/home/u/src/atlas", originPlanetId: "planet-a", ownerId: "planet-a", ownerName: "Studio", epoch: 3, generation: "gen-3", phase: "active", health: "healthy" };
        // The idle poll: nothing new since the cached cursor, the full served state beside it.
        const answerText = JSON.stringify({ session, state: cached, after: cached.cursor, events: [], profile: { provider: "openai", model: "m" } });
        const view = { session, state: cached, synchronized: true };
        // A busy poll: one new record since the cached cursor.
        const next = { schema: 1, cursor: cached.cursor + 1, binding: { ...binding }, body: { type: "input_accepted", input: { sessionId: S, leaseEpoch: 3, generation: "gen-3", clientId: "desk-7f3", inputId: "input-next", text: "one more", mode: "prompt" }, turnId: "turn-next" } };
        const busyText = JSON.stringify({ session, state: B.applyLogbookRecord(cached, next), after: cached.cursor, events: [next] });
        const times = { parse: [], shape: [], merge: [], compare: [], canonical: [], poll: [], busy: [] };
        for (let i = 0; i < runs; i++) {
          const t0 = performance.now();
          const answer = JSON.parse(answerText);
          const t1 = performance.now();
          B.checkSessionView(answer);
          const t2 = performance.now();
          const merged = B.mergeSessionView(view, answer, session);
          const t3 = performance.now();
          if (!merged || !merged.synchronized) throw new Error("the benchmark's poll did not synchronize");
          times.parse.push(t1 - t0);
          times.shape.push(t2 - t1);
          times.merge.push(t3 - t2);
          times.poll.push(t3 - t0);
          const c0 = performance.now();
          const equal = B.jsonEqual(cached, answer.state);
          times.compare.push(performance.now() - c0);
          if (!equal) throw new Error("states differ");
          const busyAnswer = JSON.parse(busyText);
          const b0 = performance.now();
          const busyView = B.mergeSessionView(view, busyAnswer, session);
          times.busy.push(performance.now() - b0);
          if (!busyView || !busyView.synchronized) throw new Error("the busy poll did not synchronize");
          if (i < Math.min(runs, 8)) {
            const k0 = performance.now();
            const same = B.canonicalJson(cached) === B.canonicalJson(answer.state);
            times.canonical.push(performance.now() - k0);
            if (!same) throw new Error("canonical texts differ");
          }
        }
        const stat = (list) => {
          const sorted = [...list].sort((a, b) => a - b);
          const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
          return `${at(0.5).toFixed(1)} / ${at(0.95).toFixed(1)}`;
        };
        return {
          mb: (answerText.length / 1024 / 1024).toFixed(2),
          records: records.length,
          parse: stat(times.parse),
          shape: stat(times.shape),
          merge: stat(times.merge),
          compare: stat(times.compare),
          canonical: stat(times.canonical),
          poll: stat(times.poll),
          busy: stat(times.busy),
        };
      },
      { megabytes, runs },
    );
    console.log(`${row.mb} | ${row.records} | ${row.parse} | ${row.shape} | ${row.merge} | ${row.compare} | ${row.canonical} | ${row.poll} | ${row.busy}`);
  }
} finally {
  await browser.close();
}
