import { StrictMode, useState } from "react";
import { useStore } from "zustand";
import { createRoot } from "react-dom/client";
import { ComposerView } from "../features/composer/composer-view";
import { ConstellationView } from "../features/constellation/constellation-view";
import { EnrollmentDialog } from "../features/constellation/enrollment-dialog";
import { SessionLogbookView } from "../features/logbook-view/session-logbook-view";
import { ReviewView } from "../features/review/review-view";
import { DiscardSessionDialog } from "../features/session-draft/discard-session-dialog";
import { ModelPicker } from "../features/session-draft/model-picker";
import { NewSessionDraftView } from "../features/session-draft/new-session-draft-view";
import { AppShell } from "../features/shell/app-shell";
import type { OverviewSession } from "../records/planet-records";
import { invoke, openExternal, openFolder, startDragging } from "../ipc";
import { openLocalStorage } from "../stores/composer-store";
import { AppOverlays, AppProjectFilter } from "./app-commands";
import { writeClipboard } from "../ui/clipboard";
import { composeApp, type AppParts } from "./compose-app";

const windowControls = {
  startDragging: () => {
    // A refused drag changes nothing on the page.
    startDragging().catch(() => undefined);
  },
};

// A link the backend refuses to open stays where it is; there is nothing else to do with it.
const openOutside = (url: string) => void openExternal(url).catch(() => undefined);

/** The React tree over the composed parts: the shell, with the logbook and composer for the shown session. */
export function AppRoot({ parts }: { parts: AppParts }) {
  const { api, shell, composer, projects } = parts;
  const [discardTarget, setDiscardTarget] = useState<OverviewSession>();
  const draftId = useStore(shell.store, (s) => s.selectedDraftId);
  const draftOrigin = useStore(composer.store, (s) =>
    draftId !== undefined && Object.hasOwn(s.newSessions, draftId) ? s.newSessions[draftId]!.origin : undefined,
  );
  const [enrolling, setEnrolling] = useState(false);
  const afterDiscard = async (sessionId: string) => {
    const pending = composer.pendingOf(sessionId);
    if (pending) composer.dismiss(sessionId, pending.id);
    composer.discardDraft(sessionId);
    setDiscardTarget(undefined);
    await shell.refresher.refresh(true);
  };
  return (
    <AppShell
      controller={shell}
      windowControls={windowControls}
      draftOrigin={draftOrigin}
      onNewSession={(skipChooser) => projects.startNewSession(skipChooser)}
      onCommands={() => parts.palette.setState({ open: true })}
      onSessionMenu={(item, session) => {
        if (item === "discard") setDiscardTarget(session);
        else if (item === "new-session") void projects.newSessionInFolder(session.origin);
        else if (item === "project-settings") void projects.openProjectSettings(session.origin);
      }}
      projectFilter={(locked) => <AppProjectFilter parts={parts} locked={locked} />}
      onEnroll={() => setEnrolling(true)}
      dialogs={
        <>
          {discardTarget && (
            <DiscardSessionDialog
              key={discardTarget.id}
              session={discardTarget}
              discardSession={api.discardSession}
              onClose={() => setDiscardTarget(undefined)}
              onDiscarded={afterDiscard}
            />
          )}
          <AppOverlays
            parts={parts}
            renderModelPicker={(slot) => (
              <ModelPicker
                selection={slot.value ?? undefined}
                credentials={shell.store.getState().overview?.credentials ?? {}}
                disabled={slot.disabled}
                defaultsOnly
                loadModels={api.models}
                onChoose={(profile) => slot.onChoose(profile)}
              />
            )}
          />
          {enrolling && (
            <EnrollmentDialog
              api={api}
              copyText={writeClipboard}
              onClose={() => setEnrolling(false)}
              onEnrolled={() => void shell.refresher.refresh(true)}
            />
          )}
        </>
      }
      renderConstellation={(context) => (
        <ConstellationView key={context.planetId} {...context} openEnrollment={() => setEnrolling(true)} />
      )}
      renderDraft={(context) => (
        <NewSessionDraftView
          key={context.draftId}
          overview={context.overview}
          draftId={context.draftId}
          store={composer}
          api={api}
          onBusy={context.setBusy}
          saveProjectLocally={(project) => projects.saveProjectLocally(project)}
          onChooseProject={() => projects.openChooser("draft")}
          onCreated={(sessionId) => shell.sessionCreated(sessionId, () => composer.removeNewSession(context.draftId))}
        />
      )}
      renderReview={(context) => (
        <ReviewView
          key={context.plan.id}
          sessionId={context.sessionId}
          plan={context.plan}
          requests={api}
          busy={context.busy}
          onClose={context.onClose}
          onApplied={context.onApplied}
        />
      )}
      renderSession={(context) => (
        <SessionLogbookView
          key={context.view.session.id}
          view={context.view}
          clientId={context.clientId}
          locked={context.locked}
          composerStore={composer}
          openExternal={openOutside}
          renderComposer={(_connection, statusLine) => (
            <ComposerView
              store={composer}
              sendInput={api.sendInput}
              view={context.view}
              clientId={context.clientId}
              locked={context.locked}
              onChange={context.onChange}
              statusLine={statusLine}
              changeProfile={api.changeProfile}
              renderModelPicker={(slot) => (
                <ModelPicker
                  selection={slot.selection}
                  credentials={context.credentials}
                  disabled={slot.disabled}
                  hasSavedCredential
                  loadModels={api.models}
                  onBusy={slot.onBusy}
                  onChoose={slot.onChoose}
                />
              )}
            />
          )}
        />
      )}
    />
  );
}

/** Composes the interface over the real backend and renders it into `root`. */
export function mountApp(root: HTMLElement): AppParts {
  const parts = composeApp({ invoke, storage: openLocalStorage(), openFolder });
  // Drafts and pending inputs are written at once when the page goes away.
  parts.composer.attach(window);
  // A view that fails shows its own failure text (its error boundary); the
  // console gets a warning rather than an error for what was handled.
  createRoot(root, {
    onCaughtError: (error, info) => console.warn("a view failed and was contained", error, info.componentStack),
  }).render(
    <StrictMode>
      <AppRoot parts={parts} />
    </StrictMode>,
  );
  return parts;
}
