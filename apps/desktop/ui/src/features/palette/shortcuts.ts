/**
 * The shell's keyboard shortcuts. Command and Control count alike on every
 * platform (only the texts shown differ); Alt, text composition and an
 * open dialog turn them off.
 */

export type Shortcut = "palette" | "new-session-skip-chooser" | "new-session" | "focus-composer";

export interface ShortcutKey {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  isComposing?: boolean;
}

/** The shortcut a key press asks for, whether or not it may act now. */
export function shortcutOf(event: ShortcutKey): Shortcut | undefined {
  if (!(event.metaKey || event.ctrlKey) || event.altKey || event.isComposing) return undefined;
  const key = event.key.toLowerCase();
  if (key === "k" && !event.shiftKey) return "palette";
  if (key === "n") return event.shiftKey ? "new-session-skip-chooser" : "new-session";
  if (key === "l" && event.shiftKey) return "focus-composer";
  return undefined;
}

export interface ShortcutContext {
  /** An element with the dialog role is present. */
  dialogOpen(): boolean;
  openPalette(): void;
  /** An overview is there and the shell is free. */
  canStartNewSession(): boolean;
  startNewSessionSkippingChooser(): void;
  /** Runs the palette command of this id when it is in the current list; false when it is not. */
  runCommand(id: "new-session" | "focus-composer"): boolean;
}

/** Acts on a key press; true when a shortcut acted (the caller then suppresses the key's default). */
export function handleShortcut(event: ShortcutKey, context: ShortcutContext): boolean {
  const shortcut = shortcutOf(event);
  if (shortcut === undefined || context.dialogOpen()) return false;
  switch (shortcut) {
    case "palette":
      context.openPalette();
      return true;
    case "new-session-skip-chooser":
      if (!context.canStartNewSession()) return false;
      context.startNewSessionSkippingChooser();
      return true;
    default:
      return context.runCommand(shortcut);
  }
}
