/**
 * Session actions (jump, waypoint, review cancel) run one at a time: a
 * second one pressed while one runs does nothing and reports nothing.
 */
import { errorText } from "../../api/error-text";
import type { SessionAction } from "../../api/planet-api";

export interface SessionActionDeps {
  post(path: string, body?: unknown): Promise<unknown>;
  refresh(queued: boolean): Promise<void>;
  setBusy(busy: boolean): void;
  setActionError(text: string | undefined): void;
}

export class SessionActionRunner {
  private running = false;

  constructor(private readonly deps: SessionActionDeps) {}

  get isRunning(): boolean {
    return this.running;
  }

  /** Posts the action, then awaits a queued overview refresh; true on success. */
  async run(action: SessionAction | (() => SessionAction)): Promise<boolean> {
    if (this.running) return false;
    this.running = true;
    this.deps.setBusy(true);
    this.deps.setActionError(undefined);
    try {
      const { path, body } = typeof action === "function" ? action() : action;
      await this.deps.post(path, body);
      await this.deps.refresh(true);
      return true;
    } catch (failure) {
      this.deps.setActionError(errorText(failure));
      return false;
    } finally {
      this.running = false;
      this.deps.setBusy(false);
    }
  }
}
