/**
 * The view of a new-session draft: its first message, model, project and
 * moon communication. Sending creates the session under the draft's id
 * and queues the text as its first input; a failure leaves everything in
 * place for a retry under the same id. A typed API key stays in this
 * view's memory only.
 */
import { useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { useStore } from "zustand";
import { ArrowUp, Folder, Orbit } from "lucide-react";
import { errorText } from "../../api/error-text";
import type { NewSessionBody } from "../../api/planet-api";
import type { CreatedSession, ModelEntry, ModelProfile, PlanetOverview, Project, Provider } from "../../records/planet-records";
import type { ComposerStore } from "../../stores/composer-store";
import { Button } from "../../ui/button";
import { useComposerFocus, useFittedHeight } from "../../ui/composer-input";
import * as start from "./draft-start";
import { ModelPicker } from "./model-picker";
import { NetworkGroupPicker } from "./network-group-picker";
import "./session-draft.css";

export interface NewSessionDraftViewProps {
  overview: PlanetOverview;
  draftId: string;
  store: ComposerStore;
  api: {
    models(provider: Provider): Promise<ModelEntry[]>;
    registerProject(originPath: string): Promise<Project>;
    createSession(body: NewSessionBody): Promise<CreatedSession>;
  };
  /** The shell's busy flag. */
  onBusy(busy: boolean): void;
  saveProjectLocally(project: Project): void;
  /** Opens the project chooser for this draft. */
  onChooseProject(): void;
  /** The session exists: the shell shows it in place of the draft. */
  onCreated(sessionId: string): Promise<void>;
  uuid?: () => string;
}

export function NewSessionDraftView(props: NewSessionDraftViewProps) {
  const { overview, draftId, store, api } = props;
  const draft = useStore(store.store, (s) => (Object.hasOwn(s.newSessions, draftId) ? s.newSessions[draftId] : undefined));
  const text = useStore(store.store, (s) => (Object.hasOwn(s.drafts, draftId) ? s.drafts[draftId]! : ""));
  const storageError = useStore(store.store, (s) => s.storageError);
  const [key, setKey] = useState<start.DraftKey>();
  const [creating, setCreating] = useState(false);
  const [pickerBusy, setPickerBusy] = useState(false);
  const [error, setError] = useState<string>();
  const running = useRef(false);
  const textArea = useRef<HTMLTextAreaElement>(null);

  useFittedHeight(textArea, text);
  useComposerFocus(textArea, true);

  if (!draft) return null;
  const projectsSupported = Array.isArray(overview.projects);
  const ready = overview.runtime.ready;
  const startable = start.canStart(overview, draft, key);
  const blank = text.trim() === "";
  const sendDisabled = creating || pickerBusy || !ready || draft.origin === "" || !startable || blank;

  const send = async () => {
    const profile = draft.profile;
    if (running.current || pickerBusy || !ready || !startable || !profile || draft.origin === "" || blank) return;
    running.current = true;
    setCreating(true);
    props.onBusy(true);
    setError(undefined);
    try {
      await start.startSession(
        {
          registerProject: api.registerProject,
          createSession: api.createSession,
          saveProjectLocally: props.saveProjectLocally,
          queueInitial: (id, first) => store.queueInitial(id, first),
          dropKey: () => setKey(undefined),
          created: props.onCreated,
        },
        overview,
        { ...draft, profile },
        text,
        key,
      );
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      running.current = false;
      setCreating(false);
      props.onBusy(false);
    }
  };

  const onSubmit = (event: FormEvent) => {
    event.preventDefault();
    void send();
  };
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    const composing = event.nativeEvent.isComposing || event.keyCode === 229;
    if (event.key === "Enter" && !event.shiftKey && !event.altKey && !composing) {
      event.preventDefault();
      void send();
    }
  };
  const chooseModel = (profile: ModelProfile) => {
    setKey((old) => start.keyAfterChoice(old, profile));
    store.updateNewSession({ ...draft, profile: { provider: profile.provider, model: profile.model } });
  };

  const banner = creating ? "Creating your moon…" : error ?? (ready ? undefined : overview.runtime.detail);

  return (
    <section className="v1-draft" aria-label="New session draft">
      <h1 className="v1-draft-heading">What should we work on?</h1>
      <div className="v1-composer">
        {banner !== undefined && banner !== "" && (
          <p className="v1-composer-banner" role={error !== undefined && !creating ? "alert" : "status"}>
            {banner}
          </p>
        )}
        <form className="v1-composer-form" onSubmit={onSubmit}>
          <textarea
            ref={textArea}
            className="v1-composer-input"
            aria-label="Message the harness"
            rows={3}
            placeholder="Ask for changes, or describe what you want to build…"
            disabled={creating}
            value={text}
            onChange={(event) => store.setDraft(draftId, event.target.value)}
            onKeyDown={onKeyDown}
          />
          <div className="v1-composer-actions">
            <ModelPicker
              selection={draft.profile}
              credentials={overview.credentials}
              disabled={creating}
              hasSavedCredential={start.keyFor(key, draft.profile) !== undefined}
              loadModels={api.models}
              onBusy={setPickerBusy}
              onChoose={chooseModel}
            />
            <span className="v1-moon-label" title="The harness and its tools run inside this session's moon.">
              <Orbit aria-hidden="true" size={14} />
              <span className="v1-moon-label-text">Isolated moon</span>
            </span>
            <button
              type="submit"
              className="v1-send-button"
              aria-label="Send"
              title="Start session and send message"
              disabled={sendDisabled}
              onMouseDown={(event) => event.preventDefault()}
            >
              <ArrowUp aria-hidden="true" size={16} />
            </button>
          </div>
        </form>
      </div>
      <div className="v1-draft-context">
        <Button
          variant="quiet"
          className="v1-draft-project"
          disabled={creating || !projectsSupported}
          title="Choose project"
          onClick={props.onChooseProject}
        >
          <Folder size={13} aria-hidden />
          {start.projectLabel(overview, draft)}
        </Button>
        <NetworkGroupPicker
          overview={overview}
          group={draft.networkGroup}
          disabled={creating || !projectsSupported}
          onSave={(networkGroup) => store.updateNewSession({ ...draft, networkGroup })}
          uuid={props.uuid}
        />
        <span className="v1-draft-planet">{overview.self.name}</span>
      </div>
      <p className="v1-draft-hint">{start.hint(draft, startable)}</p>
      {storageError && (
        <p className="v1-storage-notice">Draft storage is unavailable. Keep this window open to retain your draft.</p>
      )}
    </section>
  );
}
