/**
 * Discarding a session for good: the user types its title exactly (same
 * case, no trimming) to confirm; the request carries the typed text and
 * the session's lease. The dialog cannot be closed while it runs, and a
 * failure keeps it open with the error.
 */
import { useRef, useState, type FormEvent } from "react";
import { errorText } from "../../api/error-text";
import type { OverviewSession } from "../../records/planet-records";
import { Button } from "../../ui/button";
import { DialogFrame } from "../../ui/dialog-frame";
import "./session-draft.css";

export interface DiscardBody {
  confirmation: string;
  epoch: number;
  generation: string;
}

export interface DiscardSessionDialogProps {
  session: OverviewSession;
  discardSession(id: string, body: DiscardBody): Promise<void>;
  onClose(): void;
  onDiscarded(sessionId: string): Promise<void> | void;
}

export const DISCARD_TITLE = "Discard session permanently?";

/** The danger button is enabled only by the exact title. */
export function confirms(typed: string, title: string): boolean {
  return typed === title;
}

export function DiscardSessionDialog({ session, discardSession, onClose, onDiscarded }: DiscardSessionDialogProps) {
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string>();
  const running = useRef(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (running.current || !confirms(typed, session.title)) return;
    running.current = true;
    setBusy(true);
    setError(undefined);
    try {
      await discardSession(session.id, { confirmation: typed, epoch: session.epoch, generation: session.generation });
      await onDiscarded(session.id);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  return (
    <DialogFrame
      open
      onOpenChange={(open) => {
        if (!open) onClose();
      }}
      title={DISCARD_TITLE}
      busy={busy}
      className="v1-discard-dialog"
      description={`This stops the moon on ${session.ownerName} and permanently deletes its workspace and logbook. Changes will not be returned to your project.`}
    >
      <form className="v1-discard-form" onSubmit={(event) => void submit(event)}>
        <p className="v1-discard-origin">
          Your original folder stays unchanged: <span className="v1-discard-path">{session.origin}</span>
        </p>
        <p className="v1-discard-confirm">
          Type <strong>{session.title}</strong> to confirm. This cannot be undone.
        </p>
        <input
          className="v1-discard-input"
          aria-label="Session name"
          autoComplete="off"
          spellCheck={false}
          value={typed}
          onChange={(event) => setTyped(event.target.value)}
        />
        {error !== undefined && (
          <p className="v1-discard-error" role="alert">
            {error}
          </p>
        )}
        <div className="v1-discard-actions">
          <Button disabled={busy} onClick={onClose}>
            Cancel
          </Button>
          <Button type="submit" variant="danger" disabled={busy || !confirms(typed, session.title)}>
            {busy ? "Discarding…" : "Discard permanently"}
          </Button>
        </div>
      </form>
    </DialogFrame>
  );
}
