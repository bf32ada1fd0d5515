import type { CachedView } from "../records/logbook-types";
import { bindingMatchesSession, canSendInput } from "./predicates";

/** The one-word state of a session's link that the status line shows. */
export function connectionText(view: CachedView, clientId: string, locked: boolean): string {
  if (view.session.phase === "archived") return "Archived";
  if (!view.synchronized || !bindingMatchesSession(view) || view.session.health !== "healthy") return "Reconnecting";
  if (view.state!.binding.dockId === clientId) {
    return locked || !canSendInput(view, clientId) ? "Input paused" : "Connected";
  }
  return "Read only, another desktop controls this session";
}
