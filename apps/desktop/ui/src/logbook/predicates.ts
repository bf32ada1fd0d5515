/** What the views ask of a session view before they allow input or a disconnect. */
import type { SessionView } from "../records/logbook-types";

export function bindingMatchesSession(view: SessionView | undefined): boolean {
  const state = view?.state;
  if (!view || !state) return false;
  const b = state.binding;
  const s = view.session;
  return b.sessionId === s.id && b.planetId === s.ownerId && b.leaseEpoch === s.epoch && b.generation === s.generation;
}

export function canSendInput(view: (SessionView & { synchronized: boolean }) | undefined, clientId: string): boolean {
  if (!view || !view.synchronized || !bindingMatchesSession(view)) return false;
  const state = view.state!;
  return (
    view.session.phase === "active" &&
    view.session.health === "healthy" &&
    state.binding.dockId === clientId &&
    !state.paused &&
    state.jump === null
  );
}

export function isJumpSettled(view: (SessionView & { synchronized: boolean }) | undefined): boolean {
  if (!view || !view.synchronized || !bindingMatchesSession(view)) return false;
  return (
    view.jump?.stage === "complete" &&
    view.jump.safeToDisconnect === true &&
    view.session.phase === "active" &&
    view.session.health === "healthy"
  );
}
