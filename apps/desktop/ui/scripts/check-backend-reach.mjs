#!/usr/bin/env node
// Only src/ipc.ts talks to the backend. No other source under src/ names
// the web view's message bridge, a network primitive of the page, or the
// loopback transport's paths; the import rule in .dependency-cruiser.cjs
// then keeps src/ipc.ts itself in the composition root's hands.
// Exits 1 and lists every place that does; 2 when it cannot read the tree.
import { lstatSync, readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const ALLOWED = new Set(["src/ipc.ts", "src/ipc.test.ts"]);
// The bridge the backend injects, and every way a page can reach a server.
const NAMES = new Set(["webkit", "__VERDANOOK_IPC__", "fetch", "XMLHttpRequest", "EventSource", "WebSocket", "sendBeacon"]);
const LOOPBACK_PATH = "/__verdanook/";
const MAX_FILES = 5000;
const MAX_FILE_BYTES = 4 * 1024 * 1024;

function sources(root) {
  const found = [];
  const pending = [root];
  while (pending.length > 0) {
    const dir = pending.pop();
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) pending.push(full);
      else if (entry.isFile() && /\.(ts|tsx|js|jsx|mjs)$/.test(entry.name)) found.push(full);
      if (found.length > MAX_FILES) throw new Error(`more than ${MAX_FILES} files under ${root}`);
    }
  }
  return found.sort();
}

function readSource(file) {
  const stat = lstatSync(file);
  if (!stat.isFile()) throw new Error(`${file} is not a regular file`);
  if (stat.size > MAX_FILE_BYTES) throw new Error(`${file} is larger than ${MAX_FILE_BYTES} bytes`);
  return readFileSync(file, "utf8");
}

/** The places in one file that name the backend; walks the tree with an explicit stack. */
function offences(file, text) {
  const kind = file.endsWith("x") ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
  const source = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, false, kind);
  const found = [];
  const note = (node, what) => found.push({ at: node.getStart(source), what });
  const pending = [source];
  while (pending.length > 0) {
    const node = pending.pop();
    if (ts.isIdentifier(node) || ts.isPrivateIdentifier(node)) {
      if (NAMES.has(node.text)) note(node, `names ${node.text}`);
    } else if (ts.isStringLiteralLike(node) || ts.isTemplateLiteralToken(node)) {
      if (NAMES.has(node.text)) note(node, `names "${node.text}"`);
      else if (node.text.includes(LOOPBACK_PATH)) note(node, `names the path ${LOOPBACK_PATH}`);
    }
    ts.forEachChild(node, (child) => {
      pending.push(child);
    });
  }
  return found
    .sort((a, b) => a.at - b.at)
    .map(({ at, what }) => {
      const { line, character } = source.getLineAndCharacterOfPosition(at);
      return `${line + 1}:${character + 1} ${what}`;
    });
}

let failed = 0;
try {
  for (const file of sources(path.join(ui, "src"))) {
    const relative = path.relative(ui, file).split(path.sep).join("/");
    if (ALLOWED.has(relative)) continue;
    for (const offence of offences(file, readSource(file))) {
      console.error(`  error backend-only-through-ipc: ${relative}:${offence}`);
      failed++;
    }
  }
} catch (error) {
  console.error(`backend reach check: ${error instanceof Error ? error.message : String(error)}`);
  process.exit(2);
}
if (failed > 0) {
  console.error(`${failed} place(s) reach the backend outside src/ipc.ts`);
  process.exit(1);
}
console.log("only src/ipc.ts reaches the backend");
