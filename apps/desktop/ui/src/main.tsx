import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ComposerView } from "./features/composer/composer-view";
import { AppShell } from "./features/shell/app-shell";
import { ComposerStore, openLocalStorage } from "./stores/composer-store";
import "./styles.css";

const root = document.getElementById("root");
if (!root) throw new Error("Verdanook root element is missing");

// One composer store for the whole interface; it writes at once when the page goes away.
const composer = new ComposerStore(openLocalStorage());
composer.attach(window);

createRoot(root).render(
  <StrictMode>
    <AppShell renderSession={(context) => <ComposerView key={context.view.session.id} store={composer} {...context} />} />
  </StrictMode>,
);
