#!/usr/bin/env node
// The logbook view's rendering costs in Chromium, with the real view, merge
// and stylesheet in a 1280 by 820 page:
//   - first render of a 5,000-record logbook (render, then layout);
//   - one 500 ms poll cycle on a 5 MB state with one new record: parse, shape
//     check, merge (replay and compare) and the render of the new view;
//   - scrolling 10,000 rows, one step a frame: frame times and frames over
//     one 60 Hz frame.
// Prints medians and p95 (ms).
//
//   node bench/logbook-view.mjs [--runs 20] [--frames 600]
import path from "node:path";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { build } from "vite";
import { launchChromium, option, stat } from "./bench-support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const runs = Number(option("runs", "20"));
const frames = Number(option("frames", "600"));

const bundle = await build({
  configFile: false,
  logLevel: "silent",
  plugins: [react()],
  define: { "process.env.NODE_ENV": JSON.stringify("production") },
  build: {
    write: false,
    minify: true,
    cssCodeSplit: false,
    lib: { entry: path.join(here, "logbook-view-entry.tsx"), formats: ["iife"], name: "VerdanookBench", fileName: () => "bench.js" },
  },
});
const outputs = (Array.isArray(bundle) ? bundle[0] : bundle).output;
const code = outputs.find((o) => o.type === "chunk").code;
const css = outputs.filter((o) => o.type === "asset" && o.fileName.endsWith(".css")).map((o) => String(o.source)).join("\n");

const browser = await launchChromium({ viewport: { width: 1280, height: 820 } });

try {
  const page = browser.page;
  await page.setContent('<!doctype html><html lang="en"><body><div id="root" class="app-shell" style="height:820px;display:flex;flex-direction:column"></div></body></html>');
  await page.addStyleTag({ content: css });
  await page.addScriptTag({ content: code });
  console.log(`logbook view in ${await page.evaluate(() => navigator.userAgent.match(/Chrome\/[\d.]+/)?.[0])}, median / p95 in ms`);

  // First render of a 5,000-record logbook.
  const first = [];
  const firstPaint = [];
  let firstInfo;
  for (let i = 0; i < Math.min(runs, 10); i++) {
    const r = await page.evaluate(async () => {
      const B = globalThis.VerdanookBench;
      const records = B.makeRecords({ records: 5000 });
      const state = B.replayRecords(null, records);
      const root = document.getElementById("root");
      const t0 = performance.now();
      const mounted = B.mount(root, { session: B.session, state, synchronized: true });
      root.getBoundingClientRect();
      void document.querySelector('[role="log"]').scrollHeight;
      const t1 = performance.now();
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const t2 = performance.now();
      const rows = document.querySelectorAll(".v1-timeline-row").length;
      mounted.root.unmount();
      return { render: t1 - t0, paint: t2 - t0, records: records.length, messages: state.messages.length, rows };
    });
    first.push(r.render);
    firstPaint.push(r.paint);
    firstInfo = r;
  }
  console.log(`first render, ${firstInfo.records} records (${firstInfo.messages} messages, ${firstInfo.rows} rows mounted): render + layout ${stat(first)}; to the next frame ${stat(firstPaint)}`);

  // One poll cycle on a 5 MB state with one new record.
  const poll = await page.evaluate(async (runs) => {
    const B = globalThis.VerdanookBench;
    const records = B.makeRecords({ bytes: 5 * 1024 * 1024 });
    const cached = B.replayRecords(null, records);
    const root = document.getElementById("root");
    let view = { session: B.session, state: cached, synchronized: true };
    const mounted = B.mount(root, view);
    const times = { parse: [], shape: [], merge: [], compare: [], render: [], cycle: [] };
    let answerBytes = 0;
    for (let i = 0; i < runs; i++) {
      const last = view.state;
      const input = { sessionId: B.session.id, leaseEpoch: 3, generation: "gen-3", clientId: "desk-7f3", inputId: `next-${i}`, text: "one more thing", mode: "prompt" };
      // One record each poll, cycling through short turns: input, model call, answer, settle.
      const body = !last.turn
        ? { type: "input_accepted", input, turnId: `turn-next-${i}` }
        : last.inFlight === "model"
          ? { type: "model_completed", response: { text: `Answer ${i}: done.`, tools: [] } }
          : last.turn.modelFinished
            ? { type: "turn_settled" }
            : { type: "model_started" };
      const next = { schema: 1, cursor: last.cursor + 1, binding: { ...last.binding }, body };
      const served = B.applyLogbookRecord(last, next);
      const text = JSON.stringify({ session: B.session, state: served, after: last.cursor, events: [next], profile: { provider: "openai", model: "m" } });
      answerBytes = text.length;
      await new Promise((resolve) => requestAnimationFrame(resolve));
      const t0 = performance.now();
      const answer = JSON.parse(text);
      const t1 = performance.now();
      B.checkSessionView(answer);
      const t2 = performance.now();
      const merged = B.mergeSessionView(view, answer, B.session);
      const t3 = performance.now();
      if (!merged?.synchronized) throw new Error("the poll did not synchronize");
      mounted.show(merged);
      void document.querySelector('[role="log"]').scrollHeight;
      const t4 = performance.now();
      const c0 = performance.now();
      B.jsonEqual(merged.state, answer.state);
      times.compare.push(performance.now() - c0);
      times.parse.push(t1 - t0);
      times.shape.push(t2 - t1);
      times.merge.push(t3 - t2);
      times.render.push(t4 - t3);
      times.cycle.push(t4 - t0);
      view = merged;
    }
    mounted.root.unmount();
    return { times, mb: answerBytes / 1024 / 1024, messages: view.state.messages.length };
  }, runs);
  const t = poll.times;
  console.log(`poll cycle, ${poll.mb.toFixed(2)} MB answer (${poll.messages} messages), one new record: parse ${stat(t.parse)} | shape ${stat(t.shape)} | merge ${stat(t.merge)} | compare alone ${stat(t.compare)} | render + layout ${stat(t.render)} | whole cycle ${stat(t.cycle)}`);

  // Scrolling 10,000 rows.
  const scroll = await page.evaluate(async (frames) => {
    const B = globalThis.VerdanookBench;
    const state = B.manyMessages(10000);
    const root = document.getElementById("root");
    const mounted = B.mount(root, { session: B.session, state, synchronized: true });
    const log = document.querySelector('[role="log"]');
    log.scrollTop = 0;
    log.dispatchEvent(new WheelEvent("wheel", { deltaY: -1 }));
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const intervals = [];
    const work = [];
    let previous;
    await new Promise((resolve) => {
      let n = 0;
      const step = (now) => {
        if (previous !== undefined) intervals.push(now - previous);
        previous = now;
        const w0 = performance.now();
        log.scrollTop += 180;
        void log.scrollHeight;
        work.push(performance.now() - w0);
        if (++n >= frames) resolve();
        else requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    });
    const rows = state.messages.length;
    const reached = log.scrollTop;
    mounted.root.unmount();
    return { intervals, work, rows, reached };
  }, frames);
  const over = scroll.intervals.filter((ms) => ms > 1000 / 60 * 1.5).length;
  console.log(`scroll of ${scroll.rows} rows, ${scroll.intervals.length} frames at 180 px (to ${Math.round(scroll.reached)} px): frame interval ${stat(scroll.intervals)}; work per frame ${stat(scroll.work)}; frames over 25 ms: ${over}`);
} finally {
  await browser.close();
}
