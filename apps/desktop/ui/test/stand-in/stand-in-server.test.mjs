// The stand-in's planet bridge judges planet client answers as the desktop
// backend does; each case runs a tiny client that prints a fixed answer.
import assert from "node:assert/strict";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { planetRequest, readPlanetArgument } from "./stand-in-server.mjs";

let dir;
before(async () => {
  dir = await mkdtemp(path.join(os.tmpdir(), "verdanook-stand-in-"));
});
after(async () => {
  await rm(dir, { recursive: true, force: true });
});

async function client(name, stdout, exitCode = 0) {
  const file = path.join(dir, `${name}.mjs`);
  await writeFile(
    file,
    `for await (const _ of process.stdin) {}\nprocess.stderr.write("noise ".repeat(20000));\nprocess.stdout.write(${JSON.stringify(stdout)});\nprocess.exitCode = ${exitCode};\n`,
  );
  return { VERDANOOK_NODE: process.execPath, VERDANOOK_PLANET_CLI: file };
}

const GET = { method: "GET", path: "/overview", body: null };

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

for (const [name, stdout, exitCode, expected] of cases) {
  test(`planet client answer: ${name}`, async () => {
    const env = await client(name.replace(/\W+/g, "-"), stdout, exitCode);
    const outcome = await planetRequest(GET, env).then(
      (value) => ({ value }),
      (error) => ({ error }),
    );
    if ("value" in expected) return assert.deepEqual(outcome, expected);
    assert.equal(outcome.error.code, "planet_request");
    const text = outcome.error.message.replace(/^planet request failed: /, "");
    if (expected.error instanceof RegExp) assert.match(text, expected.error);
    else assert.equal(text, expected.error);
  });
}

test("requests are checked before any client runs", async () => {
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
    await assert.rejects(planetRequest(request, {}), { message: "planet request failed: invalid planet request" });
  }
  await assert.rejects(planetRequest({ method: "GET", path: "/\t" }, {}), {
    message: "planet request failed: The app is missing its bundled planet runtime. Install a complete Verdanook app.",
  });
});

test("the argument reader refuses extra keys and takes the array form", () => {
  assert.throws(() => readPlanetArgument({}), /missing required key request/);
  assert.throws(() => readPlanetArgument({ request: { method: "GET", path: "/", extra: 1 } }), /unknown field `extra`/);
  assert.deepEqual(readPlanetArgument({ request: ["POST", "/x", { a: 1 }] }), { method: "POST", path: "/x", body: { a: 1 } });
  assert.deepEqual(readPlanetArgument({ request: { method: "GET", path: "/" } }), { method: "GET", path: "/", body: null });
});
