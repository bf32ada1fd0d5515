import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The built page runs under a policy without inline scripts, eval or WASM,
// and is embedded file by file into the desktop executable.
export default defineConfig({
  plugins: [react()],
  base: "/",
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
