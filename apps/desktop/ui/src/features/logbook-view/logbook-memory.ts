/**
 * What the logbook view remembers per session for the life of the
 * interface, so a session shown again opens where the reader left it: the
 * scroll offset with the follow flag, and which tool calls are open (for
 * the 8 most recently used sessions).
 */
import type { VirtualItem } from "@tanstack/react-virtual";

export const DISCLOSURE_SESSIONS = 8;

export interface ScrollMemory {
  offset: number;
  following: boolean;
  /** The list's measured rows, so the offset means the same rows when the session is shown again. */
  measurements?: VirtualItem[];
}

export class LogbookMemory {
  private readonly scroll = new Map<string, ScrollMemory>();
  // Least recently used first.
  private readonly open = new Map<string, Set<string>>();

  scrollOf(sessionId: string): ScrollMemory | undefined {
    return this.scroll.get(sessionId);
  }

  rememberScroll(sessionId: string, offset: number, following: boolean): void {
    const measurements = this.scroll.get(sessionId)?.measurements;
    this.scroll.set(sessionId, measurements ? { offset, following, measurements } : { offset, following });
  }

  /** Kept when the view closes; measuring on every scroll would cost a walk over every row. */
  rememberMeasurements(sessionId: string, measurements: VirtualItem[]): void {
    const memory = this.scroll.get(sessionId);
    if (memory) memory.measurements = measurements;
  }

  /** The open call ids of the session; using a session makes it the most recent. */
  openCalls(sessionId: string): ReadonlySet<string> {
    return this.use(sessionId);
  }

  setOpen(sessionId: string, callId: string, open: boolean): void {
    const calls = this.use(sessionId);
    if (open) calls.add(callId);
    else calls.delete(callId);
  }

  private use(sessionId: string): Set<string> {
    let calls = this.open.get(sessionId);
    if (calls) this.open.delete(sessionId);
    else calls = new Set();
    this.open.set(sessionId, calls);
    while (this.open.size > DISCLOSURE_SESSIONS) this.open.delete(this.open.keys().next().value!);
    return calls;
  }
}

/** The interface's one memory. */
export const logbookMemory = new LogbookMemory();
