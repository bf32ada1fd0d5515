// @vitest-environment node
import { describe, expect, test, vi } from "vitest";
import { shortcutTexts, isMacPlatform } from "./shell-commands";
import { handleShortcut, shortcutOf, type ShortcutKey } from "./shortcuts";

const press = (key: string, mods: Partial<ShortcutKey> = {}): ShortcutKey => ({
  key,
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe("shortcutOf", () => {
  test.each<[string, ShortcutKey, string | undefined]>([
    ["Ctrl K", press("k", { ctrlKey: true }), "palette"],
    ["Command K", press("k", { metaKey: true }), "palette"],
    ["Ctrl Shift K", press("K", { ctrlKey: true, shiftKey: true }), undefined],
    ["K alone", press("k"), undefined],
    ["Ctrl Alt K", press("k", { ctrlKey: true, altKey: true }), undefined],
    ["Ctrl K while composing", press("k", { ctrlKey: true, isComposing: true }), undefined],
    ["Ctrl N", press("n", { ctrlKey: true }), "new-session"],
    ["Ctrl Shift N", press("N", { ctrlKey: true, shiftKey: true }), "new-session-skip-chooser"],
    ["Command Shift N", press("N", { metaKey: true, shiftKey: true }), "new-session-skip-chooser"],
    ["Ctrl Shift L", press("L", { ctrlKey: true, shiftKey: true }), "focus-composer"],
    ["Command Shift L", press("l", { metaKey: true, shiftKey: true }), "focus-composer"],
    ["Ctrl L", press("l", { ctrlKey: true }), undefined],
    ["Ctrl J", press("j", { ctrlKey: true }), undefined],
  ])("%s", (_, event, expected) => expect(shortcutOf(event)).toBe(expected));
});

describe("handleShortcut", () => {
  const context = (patch: Partial<Parameters<typeof handleShortcut>[1]> = {}) => ({
    dialogOpen: () => false,
    openPalette: vi.fn(),
    canStartNewSession: () => true,
    startNewSessionSkippingChooser: vi.fn(),
    runCommand: vi.fn((id: string) => id === "new-session"),
    ...patch,
  });

  test("with a dialog open nothing acts", () => {
    const c = context({ dialogOpen: () => true });
    expect(handleShortcut(press("k", { metaKey: true }), c)).toBe(false);
    expect(c.openPalette).not.toHaveBeenCalled();
  });

  test("each shortcut acts only when it may; only then is the key's default suppressed", () => {
    const c = context();
    expect(handleShortcut(press("k", { ctrlKey: true }), c)).toBe(true);
    expect(c.openPalette).toHaveBeenCalledOnce();
    expect(handleShortcut(press("n", { ctrlKey: true }), c)).toBe(true);
    expect(c.runCommand).toHaveBeenLastCalledWith("new-session");
    expect(handleShortcut(press("L", { ctrlKey: true, shiftKey: true }), c)).toBe(false);
    expect(c.runCommand).toHaveBeenLastCalledWith("focus-composer");
    expect(handleShortcut(press("N", { ctrlKey: true, shiftKey: true }), c)).toBe(true);
    expect(c.startNewSessionSkippingChooser).toHaveBeenCalledOnce();
    const busy = context({ canStartNewSession: () => false });
    expect(handleShortcut(press("N", { ctrlKey: true, shiftKey: true }), busy)).toBe(false);
    expect(busy.startNewSessionSkippingChooser).not.toHaveBeenCalled();
  });
});

test.each<[string, boolean, { palette: string; newSession: string; focusComposer: string }]>([
  ["Linux x86_64", false, { palette: "Ctrl K", newSession: "Ctrl N", focusComposer: "Ctrl Shift L" }],
  ["Win32", false, { palette: "Ctrl K", newSession: "Ctrl N", focusComposer: "Ctrl Shift L" }],
  ["MacIntel", true, { palette: "⌘ K", newSession: "⌘ N", focusComposer: "⇧ ⌘ L" }],
])("on %s the shortcuts read as the platform's", (platform, mac, texts) => {
  expect(isMacPlatform(platform)).toBe(mac);
  expect(shortcutTexts(mac)).toEqual(texts);
});
