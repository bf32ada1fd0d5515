// The desktop's loopback test executable from outside: who it refuses (B-2),
// a command round trip, the planet bridge judging a client's answers, the
// framework commands, and its exit on SIGTERM. The planet client here is a
// tiny script that prints, per request path, the answer a case names.
import assert from "node:assert/strict";
import http from "node:http";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { spawnSync } from "node:child_process";
import { LOOPBACK, startLoopback } from "../support/loopback.mjs";

const cases = [
  ["data is the result", '{"ok":true,"data":{"a":1}}', 0, { value: { a: 1 } }],
  ["false data is a result", ' {"ok":true,"data":false}\n', 0, { value: false }],
  ["null data", '{"ok":true,"data":null}', 0, { error: "planet response has no data" }],
  ["no data", '{"ok":true}', 0, { error: "planet response has no data" }],
  ["ok with exit status 1 and a message", '{"ok":true,"data":1,"error":{"message":"late"}}', 1, { error: "late" }],
  ["ok with exit status 1 and no message", '{"ok":true,"data":1}', 1, { error: "planet request failed" }],
  ["not ok with an empty message", '{"ok":false,"error":{"message":""}}', 0, { error: "" }],
  ["nothing printed", "", 0, { error: /^invalid planet response: / }],
  ["text after the answer", '{"ok":true,"data":1} x', 0, { error: /^invalid planet response: / }],
  ["a repeated key", '{"ok":false,"ok":true,"data":1}', 0, { error: /^invalid planet response: duplicate field/ }],
];
const caseName = (name) => name.replace(/\W+/g, "-");

let dir;
let app;
before(async () => {
  dir = await mkdtemp(path.join(os.tmpdir(), "verdanook-loopback-"));
  const answers = Object.fromEntries(cases.map(([name, stdout, exitCode]) => [`/case/${caseName(name)}`, { stdout, exitCode }]));
  await writeFile(path.join(dir, "answers.json"), JSON.stringify(answers));
  // Reads the request, makes noise on stderr, prints the named answer.
  await writeFile(
    path.join(dir, "client.mjs"),
    `import { readFileSync } from "node:fs";
const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
const request = JSON.parse(Buffer.concat(chunks).toString("utf8"));
const answers = JSON.parse(readFileSync(new URL("./answers.json", import.meta.url), "utf8"));
const answer = answers[request.path] ?? { stdout: JSON.stringify({ ok: true, data: request }), exitCode: 0 };
process.stderr.write("noise ".repeat(20000));
process.stdout.write(answer.stdout);
process.exitCode = answer.exitCode;
`,
  );
  app = await startLoopback({
    env: {
      ...process.env,
      VERDANOOK_HOME: path.join(dir, "home"),
      VERDANOOK_NODE: process.execPath,
      VERDANOOK_PLANET_CLI: path.join(dir, "client.mjs"),
      VERDANOOK_TEST_DIALOG: "/chosen/folder",
    },
  });
});
after(async () => {
  await app?.close();
  await rm(dir, { recursive: true, force: true });
});

/** One raw HTTP request to the executable, with exactly the headers given. */
function send({ method = "POST", urlPath = "/__verdanook/invoke", headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const request = http.request(
      { host: "127.0.0.1", port: app.port, method, path: urlPath, headers, setHost: false },
      (response) => {
        const parts = [];
        response.on("data", (part) => parts.push(part));
        response.on("end", () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(parts).toString("utf8") }));
      },
    );
    request.on("error", reject);
    request.end(body);
  });
}

function pageHeaders(extra = {}) {
  return { Host: `127.0.0.1:${app.port}`, Origin: app.origin, "X-Verdanook-Token": app.token, "Content-Type": "application/json", ...extra };
}

async function invoke(cmd, args) {
  const reply = await send({ headers: pageHeaders(), body: JSON.stringify(args === undefined ? { cmd } : { cmd, args }) });
  assert.equal(reply.status, 200, reply.body);
  return JSON.parse(reply.body);
}

test("a wrong token, Host or Origin is refused before any command runs", async () => {
  const body = JSON.stringify({ cmd: "planet_request", args: { request: { method: "POST", path: "/refused" } } });
  const refused = [
    ["no token", { "X-Verdanook-Token": undefined }],
    ["wrong token", { "X-Verdanook-Token": "0".repeat(32) }],
    ["foreign Host", { Host: "attacker.example" }],
    ["localhost Host", { Host: `localhost:${app.port}` }],
    ["foreign Origin", { Origin: "http://attacker.example" }],
    ["no Origin", { Origin: undefined }],
  ];
  for (const [name, change] of refused) {
    const headers = pageHeaders(change);
    for (const key of Object.keys(headers)) if (headers[key] === undefined) delete headers[key];
    const reply = await send({ headers, body });
    assert.equal(reply.status, 403, name);
    assert.equal(reply.body, "forbidden", name);
  }
  const events = await send({ method: "GET", urlPath: "/__verdanook/events", headers: { Host: `127.0.0.1:${app.port}`, Origin: "http://attacker.example", "X-Verdanook-Token": app.token } });
  assert.equal(events.status, 403);
});

test("the page comes with its policy, and a command goes round trip", async () => {
  const page = await send({ method: "GET", urlPath: "/", headers: { Host: `127.0.0.1:${app.port}` } });
  assert.equal(page.status, 200);
  assert.match(page.headers["content-security-policy"], /^default-src 'self'; script-src 'self';/);
  assert.equal(page.headers["x-content-type-options"], "nosniff");
  assert.match(page.body, /<div id="root">/);

  assert.deepEqual(await invoke("planet_request", { request: { method: "POST", path: "/echo", body: { a: [1, "é"] } } }), {
    ok: true,
    value: { method: "POST", path: "/echo", body: { a: [1, "é"] } },
  });
  assert.deepEqual(await invoke("planet_request", { request: ["GET", "/echo", null] }), {
    ok: true,
    value: { method: "GET", path: "/echo", body: null },
  });
  assert.deepEqual(await invoke("no_such_command"), { ok: false, error: "Command no_such_command not found" });
});

test("framework commands: folder dialog from the environment, dragging, links", async () => {
  assert.deepEqual(await invoke("dialog_open", { options: { title: "Open", directory: true, multiple: false } }), { ok: true, value: "/chosen/folder" });
  assert.deepEqual(await invoke("window_start_dragging"), { ok: true, value: null });
  assert.deepEqual(await invoke("open_external", { url: "https://example.org/" }), { ok: true, value: null });
  const refused = await invoke("open_external", { url: "file:///etc/passwd" });
  assert.deepEqual(refused, { ok: false, error: "only http and https links open outside" });
});

for (const [name, , , expected] of cases) {
  test(`planet client answer: ${name}`, async () => {
    const reply = await invoke("planet_request", { request: { method: "GET", path: `/case/${caseName(name)}` } });
    if ("value" in expected) return assert.deepEqual(reply, { ok: true, value: expected.value });
    assert.equal(reply.ok, false);
    assert.equal(reply.error.code, "planet_request");
    const text = reply.error.message.replace(/^planet request failed: /, "");
    if (expected.error instanceof RegExp) assert.match(text, expected.error);
    else assert.equal(text, expected.error);
  });
}

test("requests are checked before any client runs, and extra keys are refused", async () => {
  const refused = [
    { method: "get", path: "/overview" },
    { method: "PUT", path: "/overview" },
    { method: "GET", path: "" },
    { method: "GET", path: "overview" },
    { method: "GET", path: "//host/x" },
    { method: "GET", path: "/a\\b" },
    { method: "GET", path: "/a\nb" },
    { method: "GET", path: "/a\0b" },
  ];
  for (const request of refused) {
    assert.deepEqual(await invoke("planet_request", { request }), {
      ok: false,
      error: { code: "planet_request", message: "planet request failed: invalid planet request" },
    });
  }
  const extra = await invoke("planet_request", { request: { method: "GET", path: "/", extra: 1 } });
  assert.equal(extra.ok, false);
  assert.match(extra.error, /^invalid args `request` for command `planet_request`: unknown field `extra`/);
  const missing = await invoke("planet_request", {});
  assert.match(missing.error, /^invalid args `request` for command `planet_request`: command planet_request missing required key request/);
});

test("SIGTERM, SIGINT and SIGHUP end it through the normal exit path", async () => {
  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
    const other = await startLoopback({ env: { ...process.env, VERDANOOK_HOME: path.join(dir, "home2") } });
    other.child.kill(signal);
    assert.deepEqual(await other.exited, { code: 0, signal: null }, signal);
    assert.equal(other.stderr(), "", signal);
  }
});

test("a failure at start is one line and status 1", () => {
  const run = spawnSync(LOOPBACK, ["--port", "1"], { encoding: "utf8", timeout: 60_000 });
  assert.equal(run.status, 1);
  assert.equal(run.stdout, "");
  assert.equal(run.stderr, "Verdanook desktop failed: unexpected argument --port\n");
});

// The harness: an executable that ends before it prints its address is
// reported with how it ended and the end of what it said, not as a time-out.
test("a start that ends early says how and with which last words", async () => {
  const fake = path.join(dir, "fake-loopback");
  await writeFile(fake, `#!/bin/sh\nyes noise | head -n 2000 >&2\necho 'cannot listen on 127.0.0.1: no free port' >&2\nexit 3\n`, {
    mode: 0o755,
  });
  await assert.rejects(startLoopback({ executable: fake }), (error) => {
    assert.match(error.message, /ended with exit status 3 before printing its address; its last words: \[…\]/);
    assert.match(error.message, /noise\ncannot listen on 127\.0\.0\.1: no free port$/);
    assert.ok(error.message.length < 4500, `${error.message.length} characters`);
    return true;
  });
});
