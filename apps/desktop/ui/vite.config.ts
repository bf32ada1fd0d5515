import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";

const trim = (file: string) => fileURLToPath(new URL(`src/features/review/trim/${file}`, import.meta.url));

// The built page runs under a policy without inline scripts, eval or WASM,
// and is embedded file by file into the desktop executable.
export default defineConfig({
  plugins: [react()],
  base: "/",
  // The diff library reaches shiki's whole grammar catalogue, its WebAssembly
  // engine, two theme catalogues and a second highlighter; the page ships
  // nine grammars, one theme, shiki alone and no WebAssembly.
  resolve: {
    alias: [
      { find: /^shiki\/langs$/, replacement: trim("shiki-langs.ts") },
      { find: /^shiki\/wasm$/, replacement: trim("no-wasm.ts") },
      { find: /^shiki\/engine\/oniguruma$/, replacement: trim("no-wasm.ts") },
      { find: /^@pierre\/theming\/themes$/, replacement: trim("no-theme-catalog.ts") },
      { find: /^@pierre\/highlights\/themes\/loader$/, replacement: trim("no-theme-catalog.ts") },
      // Its second highlighter backend, imported on demand from the page's
      // copy and from the worker's bundle (a file with a hashed name).
      { find: /^\.\/backends\/highlights\.js$/, replacement: trim("no-highlights.ts") },
      { find: /^\.\/highlights-[A-Za-z0-9_]{8}\.js$/, replacement: trim("no-highlights.ts") },
    ],
  },
  // The diff library's highlighting worker: its lazy chunks (the highlighter,
  // grammars) import the worker's shared code. That code is kept out of the
  // worker's main module, in a chunk of its own, so no chunk imports the main
  // module: WebKit may then evaluate it a second time, and the second copy
  // (its own message handlers, never initialised) answers requests too.
  worker: {
    format: "es",
    // The Markdown parser's entity decoder has a browser build that needs
    // `document`, which a worker lacks; workers get its plain build.
    plugins: () => [
      {
        name: "verdanook-worker-builds",
        enforce: "pre",
        resolveId: (id: string) =>
          id === "decode-named-character-reference"
            ? fileURLToPath(new URL("node_modules/decode-named-character-reference/index.js", import.meta.url))
            : undefined,
      },
    ],
    rolldownOptions: {
      output: { codeSplitting: { groups: [{ name: "worker-core", test: /[\\/]@pierre[\\/]diffs[\\/]dist[\\/]worker[\\/]workerHandlers-/ }] } },
    },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: ["es2022", "safari16"],
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}", "test/unit/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // Waits inside a test are bounded by their own generous limits; the
    // test's limit must outlast them on a slow or loaded machine.
    testTimeout: 60_000,
  },
});
