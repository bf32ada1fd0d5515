import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ComposerView } from "../features/composer/composer-view";
import { SessionLogbookView } from "../features/logbook-view/session-logbook-view";
import { AppShell } from "../features/shell/app-shell";
import { invoke, openExternal, openFolder, startDragging } from "../ipc";
import { openLocalStorage } from "../stores/composer-store";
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
  const { api, shell, composer } = parts;
  return (
    <AppShell
      controller={shell}
      windowControls={windowControls}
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
