import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { overlaps, requestsTo, startApp, waitUntil } from "./harness.mjs";

// Two 5 s answers of each poll and several 2 s and 500 ms ticks after them:
// generous for a loaded machine, where the polls only come later.
const POLLS_DEADLINE_MS = 90_000;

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
  // Polls answered after the slow answers: the ticks that came meanwhile had
  // their chance to send another.
  const answered = (entries) => entries.filter((e) => e.t1 !== undefined).length;
  let overview = [];
  let state = [];
  await waitUntil(
    async () => {
      const log = await control("log");
      overview = requestsTo(log, /^\/overview$/);
      state = requestsTo(log, /^\/sessions\/[^/]+\/state\?after=\d+$/);
      return answered(overview) >= 4 && answered(state) >= 5;
    },
    () => `4 answered overview polls and 5 answered state polls (${answered(overview)} and ${answered(state)} so far)`,
    POLLS_DEADLINE_MS,
  );
  assert.ok(overview.some((e) => e.t1 - e.t0 >= 4900), "no overview answer was delayed");
  assert.ok(state.some((e) => e.t1 - e.t0 >= 4900), "no state answer was delayed");
  assert.deepEqual(overlaps(overview), []);
  assert.deepEqual(overlaps(state), []);
  assert.deepEqual(app.problems, []);
});
