/**
 * The sidebar's width: from 210 to 420 px, and never more than the window
 * less 620 px (the lower bound wins). It is kept under one storage key as
 * a decimal text; storage failures are ignored.
 */
export const SIDEBAR_WIDTH_KEY = "verdanook:sidebar-width";
export const SIDEBAR_MIN = 210;
export const SIDEBAR_MAX = 420;
/** The style's rail width. */
export const RAIL_WIDTH = 250;
export const SIDEBAR_KEY_STEP = 20;
const DECK_MIN = 620;

export function clampSidebarWidth(width: number, windowWidth: number): number {
  return Math.max(SIDEBAR_MIN, Math.min(SIDEBAR_MAX, windowWidth - DECK_MIN, width));
}

export interface WidthStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/** The stored width when it is a number from 210 to 420, else the rail width; then clamped. */
export function initialSidebarWidth(storage: WidthStorage | undefined, windowWidth: number): number {
  let stored: string | null = null;
  try {
    stored = storage?.getItem(SIDEBAR_WIDTH_KEY) ?? null;
  } catch {
    stored = null;
  }
  const value = stored === null || stored.trim() === "" ? NaN : Number(stored);
  const start = Number.isFinite(value) && value >= SIDEBAR_MIN && value <= SIDEBAR_MAX ? value : RAIL_WIDTH;
  return clampSidebarWidth(start, windowWidth);
}

export function storeSidebarWidth(storage: WidthStorage | undefined, width: number): void {
  try {
    storage?.setItem(SIDEBAR_WIDTH_KEY, String(width));
  } catch {
    // A full or refused storage only loses the width for the next start.
  }
}
