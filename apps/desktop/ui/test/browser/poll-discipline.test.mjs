import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { overlaps, requestsTo, startApp } from "./harness.mjs";

let app;
before(async () => {
  app = await startApp();
});
after(async () => {
  await app?.close();
});

test("neither poll ever has two requests outstanding, even behind a 5 s answer", async () => {
  const { page, control } = app;
  await control("fault", { pathRegex: "^/overview$", kind: "delay", ms: 5000, times: 2 });
  await control("fault", { pathRegex: "/state\\?after=", kind: "delay", ms: 5000, times: 2 });
  await page.goto(app.backend.url);
  await page.locator('.v1-connection[data-connected="true"]').waitFor({ timeout: 30_000 });
  // Let several 2 s and 500 ms ticks pass after the slow answers (bounded
  // wait, generous for a loaded machine).
  let log = [];
  let overview = [];
  let state = [];
  for (const deadline = Date.now() + 90_000; Date.now() < deadline; ) {
    log = await control("log");
    overview = requestsTo(log, /^\/overview$/);
    state = requestsTo(log, /^\/sessions\/[^/]+\/state\?after=\d+$/);
    const done = (entries) => entries.filter((e) => e.t1 !== undefined).length;
    if (done(overview) >= 4 && done(state) >= 5) break;
    await page.waitForTimeout(500);
  }
  assert.ok(overview.length >= 4, `only ${overview.length} overview requests`);
  assert.ok(state.length >= 5, `only ${state.length} state requests`);
  assert.ok(overview.some((e) => e.t1 - e.t0 >= 4900), "no overview answer was delayed");
  assert.ok(state.some((e) => e.t1 - e.t0 >= 4900), "no state answer was delayed");
  assert.deepEqual(overlaps(overview), []);
  assert.deepEqual(overlaps(state), []);
  assert.deepEqual(app.problems, []);
});
