/**
 * The timeline's rows, built from the logbook's messages. Rows are reused
 * from the previous rendering whenever what they show is unchanged, and an
 * unchanged timeline returns the previous list itself, so the memoised row
 * views (and the list) re-render nothing on a quiet poll.
 */
import type { LogbookMessage, ToolCall } from "../../records/logbook-types";
import type { PendingInput } from "../../stores/composer-store";

type UserMessage = Extract<LogbookMessage, { role: "user" }>;
type AssistantMessage = Extract<LogbookMessage, { role: "assistant" }>;
type ToolMessage = Extract<LogbookMessage, { role: "tool" }>;

/** One tool call of an assistant message and, once it ended, its result. */
export interface Activity {
  call: ToolCall;
  result?: { text: string; failed: boolean };
}

export type TimelineRow =
  | { id: string; key: string; message: UserMessage; pending: boolean }
  | { id: string; key: string; message: AssistantMessage; activities: Activity[] }
  | { id: string; key: string; message: ToolMessage };

export type UserRow = Extract<TimelineRow, { message: UserMessage }>;
export type AssistantRow = Extract<TimelineRow, { message: AssistantMessage }>;
export type ToolRow = Extract<TimelineRow, { message: ToolMessage }>;

export function userRowId(clientId: string, inputId: string): string {
  return `input:${clientId}:${inputId}`;
}

function activitiesEqual(a: Activity[], b: Activity[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i]!;
    const y = b[i]!;
    if (x.call.id !== y.call.id || x.call.name !== y.call.name || x.call.arguments !== y.call.arguments) return false;
    if ((x.result === undefined) !== (y.result === undefined)) return false;
    if (x.result && y.result && (x.result.text !== y.result.text || x.result.failed !== y.result.failed)) return false;
  }
  return true;
}

function activityOf(call: ToolCall, result: ToolMessage | undefined): Activity {
  // The tool message itself serves as the result, so a later rendering can
  // tell an unchanged result by identity.
  return result ? { call, result } : { call };
}

/** Whether an assistant row's results are the very tool messages now paired with its calls. */
function sameResults(before: TimelineRow, byCall: Map<string, ToolMessage> | undefined): boolean {
  if (before.message.role !== "assistant") return !(before as UserRow).pending;
  for (const activity of (before as AssistantRow).activities) {
    if (activity.result !== byCall?.get(activity.call.id)) return false;
  }
  return true;
}

function reusable(before: TimelineRow, row: TimelineRow): boolean {
  const a = before.message;
  const b = row.message;
  if (a.role !== b.role || a.text !== b.text || before.key !== row.key) return false;
  if (b.role === "user") return !(before as UserRow).pending;
  if (b.role === "tool") return (a as ToolMessage).failed === b.failed;
  return activitiesEqual((before as AssistantRow).activities, (row as AssistantRow).activities);
}

/**
 * The rows of `messages`. A tool message whose call belongs to an assistant
 * message is shown inside that message's activity, not as a row; `previous`
 * is the list this function returned last time (without a pending row).
 */
export function logbookRows(messages: readonly LogbookMessage[], previous: readonly TimelineRow[] = []): TimelineRow[] {
  // Results by call: the nearest assistant message before a tool message
  // that made the call and has no result for it yet takes it, so call ids
  // reused by a later turn still pair with their own call.
  const results = new Map<number, Map<string, ToolMessage>>();
  const calledAnywhere = new Set<string>();
  for (const m of messages) if (m.role === "assistant") for (const t of m.tools) calledAnywhere.add(t.id);
  const openCalls = new Map<string, number[]>();
  messages.forEach((m, index) => {
    if (m.role === "assistant") {
      for (const t of m.tools) {
        const list = openCalls.get(t.id) ?? [];
        list.push(index);
        openCalls.set(t.id, list);
      }
    } else if (m.role === "tool") {
      const owners = openCalls.get(m.callId);
      const owner = owners?.pop();
      if (owner !== undefined) {
        let byCall = results.get(owner);
        if (!byCall) results.set(owner, (byCall = new Map()));
        byCall.set(m.callId, m);
      }
    }
  });

  // The previous row with the same key: usually at the same position, so
  // the map is built only when rows moved.
  let byKey: Map<string, TimelineRow> | undefined;
  const previousRow = (key: string, position: number): TimelineRow | undefined => {
    const at = previous[position];
    if (at?.key === key) return at;
    if (!byKey) {
      byKey = new Map();
      for (const row of previous) byKey.set(row.key, row);
    }
    return byKey.get(key);
  };
  const seen = new Map<string, number>();
  const keyOf = (id: string) => {
    const n = seen.get(id) ?? 0;
    seen.set(id, n + 1);
    return n === 0 ? id : `${id}#${n}`;
  };

  const rows: TimelineRow[] = [];
  let allReused = true;
  messages.forEach((m, index) => {
    if (m.role === "tool" && calledAnywhere.has(m.callId)) return;
    const id = m.role === "tool" ? `tool:${m.callId}` : m.role === "user" ? userRowId(m.clientId, m.inputId) : `assistant:${index}`;
    const key = keyOf(id);
    const byCall = m.role === "assistant" ? results.get(index) : undefined;
    const before = previousRow(key, rows.length);
    // Messages are shared between states, never changed: the same object
    // (with the same results) is the same row, without comparing texts.
    let reuse = before !== undefined && before.message === m && sameResults(before, byCall);
    let row: TimelineRow | undefined;
    if (!reuse) {
      if (m.role === "tool") row = { id, key, message: m };
      else if (m.role === "user") row = { id, key, message: m, pending: false };
      else row = { id, key, message: m, activities: m.tools.map((call): Activity => activityOf(call, byCall?.get(call.id))) };
      reuse = before !== undefined && reusable(before, row);
    }
    if (reuse) {
      rows.push(before!);
      if (previous[rows.length - 1] !== before) allReused = false;
    } else {
      rows.push(row!);
      allReused = false;
    }
  });
  if (allReused && rows.length === previous.length) return previous as TimelineRow[];
  return rows;
}

/**
 * `rows` with a pending row for an input this desktop sent that the logbook
 * does not list yet. A queued first message is not shown here: the
 * composer's pending panel shows it.
 */
export function appendPendingRow(
  rows: TimelineRow[],
  pending: PendingInput | undefined,
  clientId: string,
): TimelineRow[] {
  if (!pending || pending.status === "queued") return rows;
  const listed = rows.some((r) => r.message.role === "user" && r.message.inputId === pending.id && r.message.clientId === clientId);
  if (listed) return rows;
  const id = userRowId(clientId, pending.id);
  return [...rows, { id, key: `${id}#pending`, message: { role: "user", text: pending.text, clientId, inputId: pending.id }, pending: true }];
}
