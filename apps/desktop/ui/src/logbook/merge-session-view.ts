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

/** Records replayed between two looks at the clock when merging in slices. */
const RECORDS_PER_LOOK = 256;
/** The longest slice of a merge on the page's thread before it lets other work run. */
export const MERGE_SLICE_MS = 12;

/**
 * Validates and applies records in order, yielding after every
 * RECORDS_PER_LOOK of them; `state` is left as it was. Throws HarnessError.
 */
function* replaySteps(state: LogbookState | null, records: readonly unknown[]): Generator<void, LogbookState | null> {
  let draft = state && records.length > 0 ? copyForUpdate(state) : state;
  for (let i = 0; i < records.length; i++) {
    const record = records[i];
    validateLogbookRecord(record);
    draft = applyToDraft(draft, record);
    if ((i + 1) % RECORDS_PER_LOOK === 0) yield;
  }
  return draft;
}

function runToEnd<T>(steps: Generator<void, T>): T {
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
  }
}

/** Validates and applies records in order; `state` is left as it was. Throws HarnessError. */
export function replayRecords(state: LogbookState | null, records: readonly unknown[]): LogbookState | null {
  return runToEnd(replaySteps(state, records));
}

function unsynchronized(view: CachedView | undefined): CachedView | undefined {
  return view && { ...view, synchronized: false };
}

export function mergeSessionView(
  cached: CachedView | undefined,
  answer: SessionView,
  entry: OverviewSession | undefined,
): CachedView | undefined {
  return runToEnd(mergeSteps(cached, answer, entry));
}

/**
 * The same merge, run in slices of about MERGE_SLICE_MS with the page's
 * other work between them: a first answer may carry tens of thousands of
 * records. A merge that fits one slice completes at once (no promise).
 */
export function mergeSessionViewInSlices(
  cached: CachedView | undefined,
  answer: SessionView,
  entry: OverviewSession | undefined,
  sliceMs = MERGE_SLICE_MS,
): CachedView | undefined | Promise<CachedView | undefined> {
  const steps = mergeSteps(cached, answer, entry);
  const runSlice = (): IteratorResult<void, CachedView | undefined> => {
    const start = performance.now();
    for (;;) {
      const step = steps.next();
      if (step.done || performance.now() - start >= sliceMs) return step;
    }
  };
  const first = runSlice();
  if (first.done) return first.value;
  return new Promise((resolve, reject) => {
    const next = () => {
      try {
        const step = runSlice();
        if (step.done) resolve(step.value);
        else setTimeout(next, 0);
      } catch (failure) {
        reject(failure);
      }
    };
    setTimeout(next, 0);
  });
}

function* mergeSteps(
  cached: CachedView | undefined,
  answer: SessionView,
  entry: OverviewSession | undefined,
): Generator<void, CachedView | undefined> {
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
      replayed = yield* replaySteps(base, answer.events);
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
