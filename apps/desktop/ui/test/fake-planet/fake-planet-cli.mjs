#!/usr/bin/env node
// The fake planet client: run once per request as `node fake-planet-cli.mjs request`.
// Reads the request from standard input to its end, hands it to the fake
// planet server named by FAKE_PLANET_URL and prints exactly what the server
// says to print, exiting with the status it names.
import http from "node:http";

const UNREACHABLE = JSON.stringify({ ok: false, error: { message: "fake planet unreachable" } });
const TIMEOUT_MS = 120_000;

function unreachable() {
  process.stdout.write(UNREACHABLE);
  process.exit(1);
}

const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
const raw = Buffer.concat(chunks);

const match = /^http:\/\/127\.0\.0\.1:(\d+)$/.exec(process.env.FAKE_PLANET_URL ?? "");
if (!match) unreachable();

const request = http.request(
  { host: "127.0.0.1", port: Number(match[1]), path: "/rpc", method: "POST", timeout: TIMEOUT_MS },
  (response) => {
    const parts = [];
    response.on("data", (part) => parts.push(part));
    response.on("end", () => {
      let reply;
      try {
        reply = JSON.parse(Buffer.concat(parts).toString("utf8"));
      } catch {
        unreachable();
      }
      process.stdout.write(reply.stdout ?? "");
      process.stderr.write(reply.stderr ?? "");
      process.exitCode = Number.isInteger(reply.exitCode) ? reply.exitCode : 1;
    });
  },
);
request.on("error", unreachable);
request.on("timeout", () => request.destroy());
request.end(raw);
