/**
 * The separator on the sidebar's right border: dragging resizes (one
 * update per animation frame, stored on release, restored on cancel), the
 * Left and Right keys step by 20 px, a double click returns to the rail
 * width. The width is clamped again on every window resize.
 */
import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import {
  clampSidebarWidth,
  initialSidebarWidth,
  RAIL_WIDTH,
  SIDEBAR_KEY_STEP,
  SIDEBAR_MAX,
  SIDEBAR_MIN,
  storeSidebarWidth,
  type WidthStorage,
} from "./sidebar-width";

function localStorageOrNone(): WidthStorage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

/** The sidebar's width state, kept within its bounds as the window changes. */
export function useSidebarWidth() {
  const storage = useRef(localStorageOrNone()).current;
  const [width, setWidth] = useState(() => initialSidebarWidth(storage, window.innerWidth));
  useEffect(() => {
    const onResize = () => setWidth((w) => clampSidebarWidth(w, window.innerWidth));
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  const set = (next: number, store: boolean) => {
    const clamped = clampSidebarWidth(next, window.innerWidth);
    setWidth(clamped);
    if (store) storeSidebarWidth(storage, clamped);
    return clamped;
  };
  return { width, set };
}

export interface SidebarResizerProps {
  width: number;
  set(width: number, store: boolean): number;
}

export function SidebarResizer({ width, set }: SidebarResizerProps) {
  const drag = useRef<{ pointerId: number; startX: number; startWidth: number; latest: number; frame: number } | null>(
    null,
  );
  const [dragging, setDragging] = useState(false);

  useEffect(
    () => () => {
      if (drag.current) cancelAnimationFrame(drag.current.frame);
    },
    [],
  );

  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0 || !event.isPrimary) return;
    event.preventDefault();
    event.currentTarget.setPointerCapture?.(event.pointerId);
    drag.current = { pointerId: event.pointerId, startX: event.clientX, startWidth: width, latest: width, frame: 0 };
    setDragging(true);
  };
  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d || d.pointerId !== event.pointerId) return;
    d.latest = d.startWidth + event.clientX - d.startX;
    if (d.frame === 0) {
      d.frame = requestAnimationFrame(() => {
        d.frame = 0;
        set(d.latest, false);
      });
    }
  };
  const end = (event: PointerEvent<HTMLDivElement>, cancelled: boolean) => {
    const d = drag.current;
    if (!d || d.pointerId !== event.pointerId) return;
    cancelAnimationFrame(d.frame);
    drag.current = null;
    setDragging(false);
    if (cancelled) set(d.startWidth, false);
    else set(d.latest, true);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
    event.preventDefault();
    set(width + (event.key === "ArrowLeft" ? -SIDEBAR_KEY_STEP : SIDEBAR_KEY_STEP), true);
  };

  return (
    <div
      className="v1-sidebar-resize"
      role="separator"
      aria-label="Sidebar width"
      aria-orientation="vertical"
      aria-valuenow={Math.round(width)}
      aria-valuemin={SIDEBAR_MIN}
      aria-valuemax={SIDEBAR_MAX}
      tabIndex={0}
      data-dragging={dragging ? "true" : undefined}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={(event) => end(event, false)}
      onPointerCancel={(event) => end(event, true)}
      onKeyDown={onKeyDown}
      onDoubleClick={() => set(RAIL_WIDTH, true)}
    />
  );
}
