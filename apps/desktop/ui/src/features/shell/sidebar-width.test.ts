// @vitest-environment node
import { expect, test } from "vitest";
import { clampSidebarWidth, initialSidebarWidth, storeSidebarWidth, SIDEBAR_WIDTH_KEY } from "./sidebar-width";

const storage = (value: string | null, fail = false) => {
  const stored = new Map<string, string>(value === null ? [] : [[SIDEBAR_WIDTH_KEY, value]]);
  return {
    stored,
    getItem: (key: string) => {
      if (fail) throw new Error("denied");
      return stored.get(key) ?? null;
    },
    setItem: (key: string, text: string) => {
      if (fail) throw new Error("quota");
      stored.set(key, text);
    },
  };
};

test.each([
  { stored: "300", window: 1280, width: 300 },
  { stored: "500", window: 1280, width: 250 },
  { stored: "209", window: 1280, width: 250 },
  { stored: "", window: 1280, width: 250 },
  { stored: "wide", window: 1280, width: 250 },
  { stored: null, window: 1280, width: 250 },
  { stored: "420", window: 900, width: 280 },
  { stored: "300", window: 800, width: 210 },
])("stored $stored in a window of $window px starts at $width", ({ stored, window, width }) => {
  expect(initialSidebarWidth(storage(stored), window)).toBe(width);
});

test("the lower bound wins over the window, and storage failures are ignored", () => {
  expect(clampSidebarWidth(400, 500)).toBe(210);
  expect(clampSidebarWidth(1000, 2000)).toBe(420);
  expect(initialSidebarWidth(storage("300", true), 1280)).toBe(250);
  expect(() => storeSidebarWidth(storage(null, true), 300)).not.toThrow();
  const s = storage(null);
  storeSidebarWidth(s, 312.5);
  expect(s.stored.get(SIDEBAR_WIDTH_KEY)).toBe("312.5");
});
