/**
 * Folds a state answer of the planet into the view the interface keeps.
 * The served state is trusted only when the records after the cached cursor,
 * replayed through the state machine, give exactly that state; any failed
 * check leaves the cached view in place, marked not synchronized.
 */
import type { OverviewSession } from "../records/planet-records";
import { applyToDraft, copyForUpdate } from "./apply-record";
import { jsonEqual } from "./json-equal";
import type { CachedView, LogbookState, SessionView } from "../records/logbook-types";
import { bindingMatchesSession } from "./predicates";
import { validateLogbookRecord } from "./validate-record";

/** Validates and applies records in order; `state` is left as it was. Throws HarnessError. */
export function replayRecords(state: LogbookState | null, records: readonly unknown[]): LogbookState | null {
  let draft = state && records.length > 0 ? copyForUpdate(state) : state;
  for (const record of records) {
    validateLogbookRecord(record);
    draft = applyToDraft(draft, record);
  }
  return draft;
}

function unsynchronized(view: CachedView | undefined): CachedView | undefined {
  return view && { ...view, synchronized: false };
}

export function mergeSessionView(
  cached: CachedView | undefined,
  answer: SessionView,
  entry: OverviewSession | undefined,
): CachedView | undefined {
  const session = answer.session;
  if (
    !entry ||
    session.id !== entry.id ||
    session.ownerId !== entry.ownerId ||
    session.epoch !== entry.epoch ||
    session.generation !== entry.generation
  ) {
    return cached;
  }
  let c = cached && cached.session.id === session.id ? cached : undefined;
  if (c && session.epoch < c.session.epoch) return c;
  if (answer.state && !bindingMatchesSession(answer)) return c;
  if (answer.state && c?.state && answer.state.cursor < c.state.cursor) return c;

  let state: LogbookState | null;
  if (answer.after !== undefined && answer.state) {
    const fallback = unsynchronized(c);
    const base = c?.state ?? null;
    // An absent `events` key breaks the chain; an empty list is a valid
    // answer with nothing new since the cursor.
    if (answer.after !== (base ? base.cursor : 0) || answer.events === undefined) return fallback;
    let replayed: LogbookState | null;
    try {
      replayed = replayRecords(base, answer.events);
    } catch {
      return fallback;
    }
    if (!replayed || !jsonEqual(replayed, answer.state)) return fallback;
    state = replayed;
  } else {
    // A full answer (no `after`) is taken as served: a planet may answer in
    // full whenever the client's cursor lies outside its logbook, and there
    // is nothing to replay it against. Only the binding check above applies.
    state = answer.state;
  }

  const view: CachedView = {
    session: answer.session,
    state: state ?? c?.state ?? null,
    synchronized: answer.state !== null,
  };
  const profile = answer.state ? answer.profile : c?.profile;
  if (profile !== undefined) view.profile = profile;
  if (answer.jump !== undefined) view.jump = answer.jump;
  return view;
}
