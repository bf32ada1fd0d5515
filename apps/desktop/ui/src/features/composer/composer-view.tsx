import { ArrowUp, Orbit } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { useStore } from "zustand";
import type { CachedView, InputMode } from "../../records/logbook-types";
import type { ModelProfile } from "../../records/planet-records";
import type { ProfileChangeBody } from "../../api/planet-api";
import { bindingMatchesSession } from "../../logbook/predicates";
import type { ComposerStore, PendingStatus } from "../../stores/composer-store";
import { inputLocked } from "../../selectors/session-selectors";
import { confirm, retry, sendQueued, submit, type DeliveryDeps } from "./input-delivery";
import { useComposerFocus, useFittedHeight } from "../../ui/composer-input";
import "./composer-view.css";

export interface ComposerViewProps {
  store: ComposerStore;
  /** Sends one input to the planet (from the composition root). */
  sendInput: DeliveryDeps["sendInput"];
  view: CachedView;
  clientId: string;
  locked: boolean;
  onChange(): void;
  /** The session's status line, shown behind the card's bottom. */
  statusLine?: ReactNode;
  /** Changes the session's model (from the composition root). */
  changeProfile?(sessionId: string, body: ProfileChangeBody): Promise<void>;
  /** The model picker in the actions row (the composition root supplies it). */
  renderModelPicker?: (slot: ModelPickerSlot) => ReactNode;
}

/** What the composer hands its model picker. */
export interface ModelPickerSlot {
  selection: ModelProfile | undefined;
  disabled: boolean;
  onBusy(busy: boolean): void;
  /** Changes the session's model; rejects with the failure the picker shows. */
  onChoose(profile: ModelProfile, usePlanetCredential: boolean): Promise<void>;
}


const STATUS_TEXT: Record<PendingStatus, string> = {
  queued: "Waiting for the moon…",
  sending: "Sending…",
  uncertain: "Confirmation unavailable",
  accepted: "Accepted. Updating logbook…",
};

function bannerText(view: CachedView, clientId: string, locked: boolean): string | undefined {
  if (!view.synchronized || !bindingMatchesSession(view) || view.session.health !== "healthy") {
    return "Reconnecting. You can keep drafting.";
  }
  const dock = view.state?.binding.dockId;
  if (dock !== clientId) return "Another desktop controls this session. You can keep drafting.";
  if (inputLocked({ view, clientId, locked })) return "Input is paused. You can keep drafting.";
  return undefined;
}

/** The text area under a session's logbook and the delivery of what is typed there. */
export function ComposerView(props: ComposerViewProps) {
  const { store, sendInput, view, clientId, locked, onChange, statusLine, changeProfile, renderModelPicker } = props;
  const sessionId = view.session.id;
  const draft = useStore(store.store, (s) => (Object.hasOwn(s.drafts, sessionId) ? s.drafts[sessionId]! : ""));
  const pending = useStore(store.store, (s) => (Object.hasOwn(s.pending, sessionId) ? s.pending[sessionId] : undefined));
  const storageError = useStore(store.store, (s) => s.storageError);
  const [mode, setMode] = useState<InputMode>("steer");
  const [pickerBusy, setPickerBusy] = useState(false);
  const textArea = useRef<HTMLTextAreaElement>(null);

  const deps: DeliveryDeps = useMemo(
    () => ({ store, sendInput, onChange }),
    [store, sendInput, onChange],
  );
  const ctx = { view, clientId, locked };
  const isLocked = inputLocked(ctx);
  const turnRunning = view.state?.turn != null;
  const chosenMode: InputMode = turnRunning ? mode : "prompt";

  useEffect(() => {
    confirm(deps, view);
    void sendQueued(deps, { view, clientId, locked });
  }, [deps, view, clientId, locked]);

  useFittedHeight(textArea, draft);
  useComposerFocus(textArea);

  const send = () => {
    void submit(deps, ctx, chosenMode, pickerBusy);
    textArea.current?.focus();
  };
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    const composing = event.nativeEvent.isComposing || event.keyCode === 229;
    if (event.key === "Enter" && !event.shiftKey && !event.altKey && !composing) {
      event.preventDefault();
      send();
    }
  };

  const banner = bannerText(view, clientId, locked);
  const canSend =
    !isLocked && !pickerBusy && view.profile !== undefined && pending === undefined && draft.trim() !== "";
  const state = view.state;
  const chooseModel = async (profile: ModelProfile, usePlanetCredential: boolean) => {
    if (!state || !changeProfile) return;
    await changeProfile(sessionId, { binding: state.binding, profile, usePlanetCredential });
    onChange();
  };
  const queueing = turnRunning && mode === "followup";

  return (
    <div className="v1-composer">
      {banner && <p className="v1-composer-banner">{banner}</p>}
      {pending && (
        <div className="v1-pending" data-status={pending.status}>
          <p className="v1-pending-status">{STATUS_TEXT[pending.status]}</p>
          {pending.status === "queued" && <p className="v1-pending-text">{pending.text}</p>}
          {pending.error && <p className="v1-pending-error">{pending.error}</p>}
          {pending.status === "uncertain" && (
            <div className="v1-pending-actions">
              <button type="button" className="v1-button" disabled={isLocked} onClick={() => void retry(deps, ctx)}>
                Retry original input
              </button>
              <button type="button" className="v1-button" onClick={() => store.dismiss(sessionId, pending.id)}>
                Dismiss retry
              </button>
              <p className="v1-pending-note">Dismissing this retry does not cancel work already accepted by the moon.</p>
            </div>
          )}
        </div>
      )}
      <form className="v1-composer-form" onSubmit={(event) => event.preventDefault()}>
        <textarea
          ref={textArea}
          className="v1-composer-input"
          aria-label="Message the harness"
          rows={3}
          placeholder={turnRunning ? "Steer this turn, or queue what comes next…" : "Ask for changes, or send a follow-up…"}
          value={draft}
          onChange={(event) => store.setDraft(sessionId, event.target.value)}
          onKeyDown={onKeyDown}
        />
        <div className="v1-composer-actions">
          {renderModelPicker?.({
            selection: view.profile,
            disabled: isLocked || turnRunning || pending !== undefined,
            onBusy: setPickerBusy,
            onChoose: chooseModel,
          })}
          {turnRunning ? (
            <label className="v1-mode">
              Input behavior{" "}
              <select value={mode} disabled={isLocked} onChange={(event) => setMode(event.target.value as InputMode)}>
                <option value="steer">Steer this turn</option>
                <option value="followup">Queue next turn</option>
              </select>
            </label>
          ) : (
            <span className="v1-mode">New turn</span>
          )}
          <span className="v1-moon-label" title="The harness and its tools run inside this session's moon.">
            <Orbit aria-hidden="true" size={14} />
            <span className="v1-moon-label-text">Isolated moon</span>
          </span>
          <button
            type="button"
            className="v1-send-button"
            aria-label={queueing ? "Queue" : "Send"}
            title={queueing ? "Queue next turn" : "Send message"}
            disabled={!canSend}
            onMouseDown={(event) => event.preventDefault()}
            onClick={send}
          >
            <ArrowUp aria-hidden="true" size={16} />
          </button>
        </div>
        <span className="v1-visually-hidden">Enter to send. Shift Enter for a new line.</span>
      </form>
      {statusLine}
      {storageError && (
        <p className="v1-storage-notice">Draft storage is unavailable. Keep this window open to retain your draft.</p>
      )}
    </div>
  );
}
