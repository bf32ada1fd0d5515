/** The polite announcement of messages that joined the logbook. */
import type { LogbookMessage } from "../../records/logbook-types";
import { cut } from "./cut-text";

export const ANNOUNCEMENT_LIMIT = 4000;

/** The text for `messages[from...]`, without user messages; empty when nothing is to be said. */
export function announcementText(messages: readonly LogbookMessage[], from: number): string {
  const lines: string[] = [];
  for (let i = Math.max(0, from); i < messages.length; i++) {
    const m = messages[i]!;
    if (m.role === "tool") lines.push(m.failed ? "Tool failed." : "Tool completed.");
    else if (m.role === "assistant") lines.push(`Verdanook: ${m.text}`);
  }
  return cut(lines.join("\n"), ANNOUNCEMENT_LIMIT);
}

/**
 * Decides what to announce as views of one session arrive. Nothing is read
 * out for what the session already held when it was opened: the baseline is
 * taken at the first view and again at the first synchronized one, so a
 * restored logbook is not read aloud; only later growth is announced.
 */
export class AnnouncementTracker {
  private seen: number | undefined;
  private synchronizedOnce = false;

  next(messages: readonly LogbookMessage[], synchronized: boolean): string {
    const count = messages.length;
    if (this.seen === undefined || (synchronized && !this.synchronizedOnce)) {
      this.seen = count;
      this.synchronizedOnce ||= synchronized;
      return "";
    }
    const from = this.seen;
    this.seen = count;
    return count > from ? announcementText(messages, from) : "";
  }
}
