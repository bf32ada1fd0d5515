/**
 * What every message text area shares: its height follows its content
 * within bounds, and it takes the focus on "verdanook:focus-composer".
 */
import { useEffect, useLayoutEffect, type RefObject } from "react";

export const INPUT_MIN_PX = 60;
export const INPUT_MAX_PX = 240;
export const FOCUS_COMPOSER_EVENT = "verdanook:focus-composer";

/** Recomputes the height whenever `content` changes. */
export function useFittedHeight(area: RefObject<HTMLTextAreaElement | null>, content: string): void {
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(INPUT_MAX_PX, Math.max(INPUT_MIN_PX, el.scrollHeight))}px`;
  }, [area, content]);
}

/** Focuses the area on the window event, and at once when `now` is set. */
export function useComposerFocus(area: RefObject<HTMLTextAreaElement | null>, now = false): void {
  useEffect(() => {
    const focus = () => area.current?.focus();
    if (now) focus();
    window.addEventListener(FOCUS_COMPOSER_EVENT, focus);
    return () => window.removeEventListener(FOCUS_COMPOSER_EVENT, focus);
  }, [area, now]);
}
