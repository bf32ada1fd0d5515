/**
 * The 500 ms poll of the selected session's state. Each start is one run;
 * a run never has two requests outstanding, and the answers of an ended run
 * are dropped.
 */
import { errorText } from "../../api/error-text";
import type { PlanetOverview } from "../../records/planet-records";
import type { CachedView, SessionView } from "../../records/logbook-types";
import { mergeSessionViewInSlices } from "../../logbook/merge-session-view";
import type { SessionViewCache } from "../../logbook/session-view-cache";

export const STATE_POLL_MS = 500;

export interface StatePollDeps {
  fetchState(sessionId: string, cursor: number): Promise<SessionView>;
  latestOverview(): PlanetOverview | undefined;
  cache: SessionViewCache;
  publish(view: CachedView | undefined): void;
  setSessionError(text: string | undefined): void;
  /** Called once at the start of a run (the jump menu closes). */
  onRunStart?(): void;
}

export interface StatePollRun {
  /** Polls now unless a poll of this run is in flight. */
  pollNow(): void;
  stop(): void;
}

export function startStatePoll(
  deps: StatePollDeps,
  sessionId: string | undefined,
  intervalMs = STATE_POLL_MS,
): StatePollRun {
  const cached = sessionId === undefined ? undefined : deps.cache.get(sessionId);
  let current: CachedView | undefined = cached && { ...cached, synchronized: false };
  deps.publish(current);
  deps.onRunStart?.();
  deps.setSessionError(undefined);
  if (sessionId === undefined) return { pollNow() {}, stop() {} };

  const entry = () => deps.latestOverview()?.sessions.find((s) => s.id === sessionId);
  let ended = false;
  let inFlight = false;

  const poll = () => {
    if (ended || inFlight || !entry()) return;
    inFlight = true;
    const cursor = current?.state?.cursor ?? 0;
    let request: Promise<SessionView>;
    try {
      request = deps.fetchState(sessionId, cursor);
    } catch (failure) {
      request = Promise.reject(failure);
    }
    const take = (merged: CachedView | undefined) => {
      if (ended) return;
      current = merged;
      if (current) deps.cache.set(sessionId, current);
      deps.publish(current);
      deps.setSessionError(undefined);
    };
    request
      .then(
        (answer) => {
          if (ended) return;
          const listed = entry();
          if (!listed) return;
          // A long answer is merged in slices; the poll stays in flight meanwhile.
          const merged = mergeSessionViewInSlices(current, answer, listed);
          return merged instanceof Promise ? merged.then(take) : take(merged);
        },
        (failure) => {
          if (!ended) deps.setSessionError(errorText(failure));
        },
      )
      .finally(() => {
        inFlight = false;
      });
  };

  poll();
  const timer = setInterval(poll, intervalMs);
  return {
    pollNow: poll,
    stop() {
      ended = true;
      clearInterval(timer);
    },
  };
}
