/**
 * The overview refresh: at start, on a 2000 ms tick and after each action.
 *
 * At most one overview request is outstanding. A plain refresh joins the
 * one in flight; a queued refresh waits for it to settle and then starts one
 * fresh refresh, which every queued caller of that settle shares, so an
 * action's refresh reflects the action and polls never overlap. Answers that
 * arrive after the generation moved on (the shell went away, or a project
 * was saved locally meanwhile) are dropped.
 */
import { errorText } from "../../api/error-text";
import type { PlanetOverview } from "../../records/planet-records";

export const OVERVIEW_POLL_MS = 2000;

export interface OverviewRefreshDeps {
  fetchOverview(): Promise<PlanetOverview>;
  /** Keeps and publishes the overview, syncs projects, trims the view cache, fixes the selection. */
  apply(overview: PlanetOverview): void;
  setError(text: string | undefined): void;
}

export class OverviewRefresher {
  private inFlight: Promise<void> | undefined;
  private queuedNext: Promise<void> | undefined;
  private generationValue = 0;
  private timer: ReturnType<typeof setInterval> | undefined;

  constructor(private readonly deps: OverviewRefreshDeps) {}

  get generation(): number {
    return this.generationValue;
  }

  /** Makes every answer requested before now stale. */
  advanceGeneration(): void {
    this.generationValue++;
  }

  refresh(queued = false): Promise<void> {
    if (!this.inFlight) return this.start();
    if (!queued) return this.inFlight;
    this.queuedNext ??= this.inFlight.then(() => {
      this.queuedNext = undefined;
      return this.refresh(false);
    });
    return this.queuedNext;
  }

  private start(): Promise<void> {
    const generation = this.generationValue;
    const run = (async () => {
      try {
        const overview = await this.deps.fetchOverview();
        if (generation !== this.generationValue) return;
        this.deps.apply(overview);
        this.deps.setError(undefined);
      } catch (failure) {
        if (generation === this.generationValue) this.deps.setError(errorText(failure));
      } finally {
        this.inFlight = undefined;
      }
    })();
    this.inFlight = run;
    return run;
  }

  /** Refreshes now and on every tick until stop(). */
  startPolling(intervalMs = OVERVIEW_POLL_MS): void {
    this.stopPolling();
    void this.refresh();
    this.timer = setInterval(() => void this.refresh(), intervalMs);
  }

  stopPolling(): void {
    if (this.timer !== undefined) clearInterval(this.timer);
    this.timer = undefined;
  }

  /** The shell goes away: no more ticks, and late answers are dropped. */
  dispose(): void {
    this.stopPolling();
    this.advanceGeneration();
  }
}
