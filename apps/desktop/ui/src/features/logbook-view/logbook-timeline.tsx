/**
 * The virtualised timeline and its follow-newest rule: a view that follows
 * stays scrolled to the end as rows arrive or grow; the reader stops it by
 * scrolling upwards (wheel, Up, Page Up, Home, a touch dragged downwards, or
 * a press on the scroll bar), and scrolling back within 80 px of the end
 * resumes it (unless the view is moving upwards at that moment). Offset and
 * flag are remembered per session on every scroll.
 */
import { useVirtualizer } from "@tanstack/react-virtual";
import { ArrowDown } from "lucide-react";
import { useCallback, useLayoutEffect, useRef, useState, type KeyboardEvent, type PointerEvent, type TouchEvent, type WheelEvent } from "react";
import { Button } from "../../ui/button";
import type { TimelineRow } from "./logbook-rows";
import type { LogbookMemory } from "./logbook-memory";
import { TimelineRowView, type RowServices } from "./timeline-rows";

export const ESTIMATED_ROW_PX = 140;
export const FOLLOW_DISTANCE_PX = 80;
const STOP_KEYS = new Set(["ArrowUp", "PageUp", "Home"]);

export interface LogbookTimelineProps {
  sessionId: string;
  rows: TimelineRow[];
  services: RowServices;
  memory: LogbookMemory;
}

export function LogbookTimeline({ sessionId, rows, services, memory }: LogbookTimelineProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const remembered = useRef(memory.scrollOf(sessionId));
  const following = useRef(remembered.current?.following ?? true);
  const [showLatest, setShowLatest] = useState(!following.current);
  const touchY = useRef<number | undefined>(undefined);
  const lastTop = useRef(0);

  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ESTIMATED_ROW_PX,
    getItemKey: (index) => rows[index]!.key,
    overscan: 4,
    // A following view opens on its last rows, so the first rows are never rendered only to be scrolled away.
    initialOffset: following.current ? rows.length * ESTIMATED_ROW_PX : (remembered.current?.offset ?? 0),
    ...(remembered.current?.measurements ? { initialMeasurementsCache: remembered.current.measurements } : {}),
  });

  const setFollowing = useCallback((value: boolean) => {
    following.current = value;
    setShowLatest(!value);
  }, []);

  const toEnd = useCallback(() => {
    const el = scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, []);

  const remember = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    memory.rememberScroll(sessionId, el.scrollTop, following.current);
  }, [memory, sessionId]);

  // Opening: to the end when following, else to the remembered offset.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    if (following.current) toEnd();
    else el.scrollTop = remembered.current?.offset ?? 0;
  }, [toEnd]);

  // Every change of the content's size keeps a following view at the end.
  const total = virtualizer.getTotalSize();
  useLayoutEffect(() => {
    if (following.current) toEnd();
  }, [total, rows, toEnd]);

  useLayoutEffect(() => () => memory.rememberMeasurements(sessionId, virtualizer.takeSnapshot()), [memory, sessionId, virtualizer]);

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    const distance = el.scrollHeight - el.scrollTop - el.clientHeight;
    // Keyboard and wheel scrolling are animated: the first steps of a scroll
    // upwards that just stopped following still lie near the end, and must
    // not resume it. Only a scroll that is not moving upwards resumes.
    const upwards = el.scrollTop < lastTop.current;
    lastTop.current = el.scrollTop;
    if (distance < FOLLOW_DISTANCE_PX && !upwards && !following.current) setFollowing(true);
    remember();
  };
  const stop = () => {
    if (following.current) setFollowing(false);
  };
  const onWheel = (event: WheelEvent) => {
    if (event.deltaY < 0) stop();
  };
  const onKeyDown = (event: KeyboardEvent) => {
    if (STOP_KEYS.has(event.key)) stop();
    // Home and End jump at once: an animated jump over rows that are only
    // estimated is cut short when they are measured on the way.
    if (event.target !== event.currentTarget) return;
    if (event.key === "Home") {
      event.preventDefault();
      virtualizer.scrollToOffset(0);
    } else if (event.key === "End") {
      event.preventDefault();
      latest();
    }
  };
  const onPointerDown = (event: PointerEvent) => {
    // A press on the container itself is a press on its scroll bar.
    if (event.target === event.currentTarget) stop();
  };
  const onTouchStart = (event: TouchEvent) => {
    touchY.current = event.touches[0]?.clientY;
  };
  const onTouchMove = (event: TouchEvent) => {
    const y = event.touches[0]?.clientY;
    if (y !== undefined && touchY.current !== undefined && y > touchY.current) stop();
    touchY.current = y;
  };
  const latest = () => {
    setFollowing(true);
    toEnd();
  };

  const items = virtualizer.getVirtualItems();
  return (
    <div className="v1-timeline-frame">
      <div
        ref={scroller}
        className="v1-timeline"
        role="log"
        aria-live="off"
        aria-label="Session logbook"
        tabIndex={0}
        data-following={showLatest ? "false" : "true"}
        onScroll={onScroll}
        onWheel={onWheel}
        onKeyDown={onKeyDown}
        onPointerDown={onPointerDown}
        onTouchStart={onTouchStart}
        onTouchMove={onTouchMove}
      >
        <div className="v1-timeline-rows" style={{ height: total }}>
          {items.map((item) => (
            <div
              key={item.key}
              className={item.index === 0 ? "v1-timeline-row v1-timeline-row-first" : "v1-timeline-row"}
              data-index={item.index}
              ref={virtualizer.measureElement}
              style={{ transform: `translateY(${item.start}px)` }}
            >
              <TimelineRowView row={rows[item.index]!} services={services} />
            </div>
          ))}
        </div>
      </div>
      {showLatest && rows.length > 0 && (
        <Button className="v1-latest-button" onClick={latest}>
          <ArrowDown aria-hidden="true" size={14} /> Latest
        </Button>
      )}
    </div>
  );
}
