/**
 * Delivery of one input: the entry's id is made once by the store and sent
 * on every retry, so the planet can tell a retry from a new input. The entry
 * leaves the store only when the logbook lists its id as accepted.
 */
import { errorText } from "../../api/error-text";
import { inputBody, type InputBody } from "../../api/planet-api";
import type { CachedView, InputMode } from "../../records/logbook-types";
import { bindingMatchesSession } from "../../logbook/predicates";
import { inputLocked, type SessionPanelState } from "../../selectors/session-selectors";
import type { ComposerStore, PendingInput } from "../../stores/composer-store";

export interface DeliveryDeps {
  store: ComposerStore;
  sendInput(sessionId: string, body: InputBody): Promise<void>;
  /** Asks for a queued overview refresh and an immediate state poll. */
  onChange(): void;
}

export type DeliveryContext = SessionPanelState;

/** Sends the entry; completes when its outcome is recorded in the store. */
export async function sendEntry(deps: DeliveryDeps, ctx: DeliveryContext, entry: PendingInput): Promise<void> {
  const view = ctx.view;
  const sessionId = view?.session.id;
  try {
    if (!view || !view.state || sessionId === undefined) throw new Error("The session state is not available yet.");
    await deps.sendInput(sessionId, inputBody(sessionId, view.state, ctx.clientId, entry));
  } catch (failure) {
    if (sessionId !== undefined) deps.store.finish(sessionId, entry.id, errorText(failure));
    return;
  }
  deps.store.finish(sessionId, entry.id);
  deps.onChange();
}

/** Send button or Enter: begins a new input from the draft when allowed. */
export function submit(
  deps: DeliveryDeps,
  ctx: DeliveryContext,
  mode: InputMode,
  pickerBusy: boolean,
): Promise<void> | undefined {
  const view = ctx.view;
  if (!view || inputLocked(ctx) || pickerBusy || !view.profile) return undefined;
  const sessionId = view.session.id;
  const entry = deps.store.begin(sessionId, deps.store.draftOf(sessionId), mode);
  return entry && sendEntry(deps, ctx, entry);
}

/** Retries an uncertain input under its original id. */
export function retry(deps: DeliveryDeps, ctx: DeliveryContext): Promise<void> | undefined {
  const view = ctx.view;
  if (!view || inputLocked(ctx)) return undefined;
  const entry = deps.store.retry(view.session.id);
  return entry && sendEntry(deps, ctx, entry);
}

/** Sends a session's queued first message once the session can take it. */
export function sendQueued(deps: DeliveryDeps, ctx: DeliveryContext): Promise<void> | undefined {
  const view = ctx.view;
  if (!view || inputLocked(ctx) || !view.profile) return undefined;
  const entry = deps.store.startQueued(view.session.id);
  return entry && sendEntry(deps, ctx, entry);
}

/** Drops the pending entry once a trusted logbook lists it as accepted. */
export function confirm(deps: DeliveryDeps, view: CachedView | undefined): void {
  if (!view || !view.synchronized || !bindingMatchesSession(view)) return;
  deps.store.reconcile(view.session.id, view.state?.accepted ?? []);
}
