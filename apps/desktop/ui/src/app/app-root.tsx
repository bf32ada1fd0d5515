import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ComposerView } from "../features/composer/composer-view";
import { AppShell } from "../features/shell/app-shell";
import { invoke, startDragging } from "../ipc";
import { openLocalStorage } from "../stores/composer-store";
import { composeApp, type AppParts } from "./compose-app";

const windowControls = {
  startDragging: () => {
    // A refused drag changes nothing on the page.
    startDragging().catch(() => undefined);
  },
};

/** The React tree over the composed parts: the shell, with the composer for the shown session. */
export function AppRoot({ parts }: { parts: AppParts }) {
  const { api, shell, composer } = parts;
  return (
    <AppShell
      controller={shell}
      windowControls={windowControls}
      renderSession={(context) => (
        <ComposerView key={context.view.session.id} store={composer} sendInput={api.sendInput} {...context} />
      )}
    />
  );
}

/** Composes the interface over the real backend and renders it into `root`. */
export function mountApp(root: HTMLElement): AppParts {
  const parts = composeApp({ invoke, storage: openLocalStorage() });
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
