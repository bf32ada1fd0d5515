// A Node stand-in for the desktop's loopback test executable, used by the
// browser tests until that executable exists. It speaks the same wire
// contract as the page's loopback transport (src/ipc.ts):
//   POST /__verdanook/invoke {cmd, args?} -> {ok: true, value} | {ok: false, error}
//   GET  /__verdanook/events               server-sent events
// with the per-launch token in X-Verdanook-Token and Host/Origin checks,
// serves the built page with its content security policy, and answers
// `planet_request` by running the planet client once per request:
// `$VERDANOOK_NODE $VERDANOOK_PLANET_CLI request`, request JSON on standard
// input, one {ok, data, error} answer on standard output.
//
// It binds 127.0.0.1 on an ephemeral port only.

import http from "node:http";
import { spawn } from "node:child_process";
import { randomBytes, timingSafeEqual } from "node:crypto";
import { readFile, stat } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { readBody } from "../support/read-body.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const DEFAULT_DIST = path.resolve(here, "../../dist");

export const CONTENT_SECURITY_POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "font-src 'self'",
  "img-src 'self' data:",
  "connect-src 'self'",
].join("; ");

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".json": "application/json",
  ".woff": "font/woff",
  ".woff2": "font/woff2",
  ".png": "image/png",
  ".wasm": "application/wasm",
};

const BODY_LIMIT = 16 * 1024 * 1024;
const MISSING_RUNTIME = "The app is missing its bundled planet runtime. Install a complete Verdanook app.";

class PlanetFailure extends Error {}

/** Reads the `request` argument as the backend does; a refusal is the framework's plain text. */
export function readPlanetArgument(args) {
  const key = "request";
  if (!args || typeof args !== "object" || !(key in args)) {
    throw `invalid args \`${key}\` for command \`planet_request\`: command planet_request missing required key ${key}`;
  }
  let value = args[key];
  const refuse = (why) => {
    throw `invalid args \`${key}\` for command \`planet_request\`: ${why}`;
  };
  if (Array.isArray(value)) {
    if (value.length !== 3) refuse(`invalid length ${value.length}, expected 3 elements`);
    value = { method: value[0], path: value[1], body: value[2] };
  }
  if (!value || typeof value !== "object") refuse("invalid type, expected struct Request");
  for (const field of Object.keys(value)) {
    if (!["method", "path", "body"].includes(field)) refuse(`unknown field \`${field}\`, expected one of \`method\`, \`path\`, \`body\``);
  }
  if (typeof value.method !== "string") refuse("missing field `method`");
  if (typeof value.path !== "string") refuse("missing field `path`");
  return { method: value.method, path: value.path, body: value.body ?? null };
}

export function checkPlanetRequest({ method, path: requestPath }) {
  const ok =
    (method === "GET" || method === "POST") &&
    requestPath.length > 0 &&
    requestPath[0] === "/" &&
    !requestPath.startsWith("//") &&
    !/[\0\n\r\\]/.test(requestPath);
  if (!ok) throw new PlanetFailure("invalid planet request");
}

/** The first key that appears twice in one object of a JSON text that JSON.parse accepted. */
export function duplicateKey(text) {
  const stack = [];
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (text[j] !== '"') j += text[j] === "\\" ? 2 : 1;
      const top = stack.at(-1);
      if (top?.keys && top.expectKey) {
        const key = JSON.parse(text.slice(i, j + 1));
        if (top.keys.has(key)) return key;
        top.keys.add(key);
        top.expectKey = false;
      }
      i = j;
    } else if (c === "{") stack.push({ keys: new Set(), expectKey: true });
    else if (c === "[") stack.push({});
    else if (c === "}" || c === "]") stack.pop();
    else if (c === "," && stack.at(-1)?.keys) stack.at(-1).expectKey = true;
  }
  return undefined;
}

function runClient(interpreter, script, input, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(interpreter, [script, "request"], { stdio: ["pipe", "pipe", "pipe"], env });
    const out = [];
    let writeError;
    child.stdout.on("data", (chunk) => out.push(chunk));
    child.stderr.on("data", () => {}); // read to the end and discarded
    child.on("error", (error) => reject(new PlanetFailure(error.message)));
    child.stdin.on("error", (error) => {
      writeError ??= error;
    });
    child.on("close", (code, signal) => {
      if (writeError) reject(new PlanetFailure(writeError.message));
      else resolve({ stdout: Buffer.concat(out).toString("utf8"), code, signal });
    });
    child.stdin.end(input);
  });
}

/** Runs one planet request; resolves with data or rejects with {code, message}. */
export async function planetRequest(request, env) {
  try {
    checkPlanetRequest(request);
    const script = env.VERDANOOK_PLANET_CLI;
    if (script === undefined) throw new PlanetFailure(MISSING_RUNTIME);
    const interpreter = env.VERDANOOK_NODE ?? "node";
    const input = JSON.stringify({ method: request.method, path: request.path, body: request.body ?? null });
    const { stdout, code } = await runClient(interpreter, script, input, env);
    let answer;
    try {
      answer = JSON.parse(stdout);
    } catch (error) {
      throw new PlanetFailure(`invalid planet response: ${error.message}`);
    }
    const repeated = duplicateKey(stdout);
    if (repeated !== undefined) throw new PlanetFailure(`invalid planet response: duplicate field \`${repeated}\``);
    if (!answer || typeof answer !== "object" || Array.isArray(answer) || typeof answer.ok !== "boolean") {
      throw new PlanetFailure("invalid planet response: expected an object with a boolean `ok`");
    }
    const error = answer.error ?? null;
    if (error !== null && (typeof error !== "object" || typeof error.message !== "string")) {
      throw new PlanetFailure("invalid planet response: `error` has no text `message`");
    }
    if (answer.ok === true && code === 0) {
      if (answer.data === undefined || answer.data === null) throw new PlanetFailure("planet response has no data");
      return answer.data;
    }
    throw new PlanetFailure(error !== null ? error.message : "planet request failed");
  } catch (failure) {
    const text = failure instanceof Error ? failure.message : String(failure);
    throw { code: "planet_request", message: `planet request failed: ${text}` };
  }
}

function sameToken(given, token) {
  const a = Buffer.from(String(given ?? ""));
  const b = Buffer.from(token);
  return a.length === b.length && timingSafeEqual(a, b);
}

/**
 * Starts the stand-in. `env` is the environment the planet client runs
 * with (VERDANOOK_NODE, VERDANOOK_PLANET_CLI, FAKE_PLANET_URL, ...).
 */
export function startStandIn({ dist = DEFAULT_DIST, env = process.env, dialogAnswer = env.VERDANOOK_TEST_DIALOG } = {}) {
  const token = randomBytes(16).toString("hex");
  const record = { drags: 0, dialogs: [], external: [], planetCalls: 0 };
  const streams = new Set();
  let origin = "";

  const commands = {
    async planet_request(args) {
      const request = readPlanetArgument(args);
      record.planetCalls++;
      return planetRequest(request, env);
    },
    async dialog_open(args) {
      record.dialogs.push(args?.options ?? null);
      return dialogAnswer ? dialogAnswer : null;
    },
    async window_start_dragging() {
      record.drags++;
      return null;
    },
    async open_external(args) {
      const url = args?.url;
      if (typeof url !== "string" || !/^https?:\/\//i.test(url)) throw { code: "invalid_input", message: "invalid url: only http and https open outside" };
      record.external.push(url);
      return null;
    },
  };

  const serveFile = async (res, urlPath) => {
    const root = path.resolve(dist);
    const candidates = [urlPath === "/" ? "/index.html" : urlPath, `${urlPath}.html`, "/index.html"];
    for (const candidate of candidates) {
      let decoded;
      try {
        decoded = decodeURIComponent(candidate);
      } catch {
        continue;
      }
      const file = path.resolve(root, `.${decoded}`);
      if (file !== root && !file.startsWith(root + path.sep)) continue;
      try {
        if (!(await stat(file)).isFile()) continue;
        const body = await readFile(file);
        res.writeHead(200, {
          "Content-Type": MIME[path.extname(file)] ?? "application/octet-stream",
          "Content-Security-Policy": CONTENT_SECURITY_POLICY,
          "X-Content-Type-Options": "nosniff",
          "Cache-Control": "no-store",
        });
        res.end(body);
        return;
      } catch {
        continue;
      }
    }
    res.writeHead(404, { "Content-Type": "text/plain" });
    res.end("not found");
  };

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const isApi = url.pathname.startsWith("/__verdanook/");
    if (isApi) {
      const host = req.headers.host;
      const requestOrigin = req.headers.origin;
      if (host !== origin.slice("http://".length) || (requestOrigin !== undefined && requestOrigin !== origin) || !sameToken(req.headers["x-verdanook-token"], token)) {
        res.writeHead(403, { "Content-Type": "text/plain" });
        res.end("forbidden");
        return;
      }
    }
    try {
      if (req.method === "POST" && url.pathname === "/__verdanook/invoke") {
        let message;
        try {
          message = JSON.parse(await readBody(req, BODY_LIMIT));
        } catch {
          res.writeHead(400, { "Content-Type": "text/plain" });
          res.end("unreadable command message");
          return;
        }
        const command = commands[message?.cmd];
        let envelope;
        if (!command || !Object.hasOwn(commands, message.cmd)) {
          envelope = { ok: false, error: `Command ${message?.cmd} not found` };
        } else {
          try {
            envelope = { ok: true, value: (await command(message.args)) ?? null };
          } catch (error) {
            envelope = { ok: false, error };
          }
        }
        res.writeHead(200, { "Content-Type": "application/json", "Cache-Control": "no-store" });
        res.end(JSON.stringify(envelope));
        return;
      }
      if (req.method === "GET" && url.pathname === "/__verdanook/events") {
        res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
        res.write(": stream open\n\n");
        streams.add(res);
        req.on("close", () => streams.delete(res));
        return;
      }
      if (req.method === "GET" && url.pathname === "/__verdanook/test/record") {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify(record));
        return;
      }
      if (req.method === "GET" || req.method === "HEAD") return serveFile(res, url.pathname);
      res.writeHead(405, { "Content-Type": "text/plain" });
      res.end("method not allowed");
    } catch (error) {
      if (!res.headersSent) res.writeHead(500, { "Content-Type": "text/plain" });
      res.end(String(error));
    }
  });

  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      origin = `http://127.0.0.1:${server.address().port}`;
      resolve({
        origin,
        token,
        url: `${origin}/#t=${token}`,
        record,
        emit(name, payload) {
          for (const stream of streams) stream.write(`event: ${name}\ndata: ${JSON.stringify(payload)}\n\n`);
        },
        close: () =>
          new Promise((done) => {
            for (const stream of streams) stream.end();
            server.closeAllConnections?.();
            server.close(() => done());
          }),
      });
    });
  });
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  const standIn = await startStandIn();
  process.stdout.write(`${standIn.url}\n`);
  const stop = () => standIn.close().then(() => process.exit(0));
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
}
