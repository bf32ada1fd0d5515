/**
 * What the composition root puts over the shell: the command palette with
 * the shell's commands and shortcuts, the projects' dialogs and the
 * sidebar's project filter, wired to the shell, the composer store and the
 * projects controller. Each part subscribes itself, so the shell's frequent
 * changes re-render only what reads them.
 */
import { useMemo } from "react";
import { useStore } from "zustand";
import { CommandsHost } from "../features/palette/commands-host";
import { isMacPlatform, type ShellCommandActions, type ShellCommandState } from "../features/palette/shell-commands";
import { ProjectFilter } from "../features/projects/project-filter";
import { FOCUS_COMPOSER_EVENT } from "../ui/composer-input";
import { ProjectsDialogs, type ProjectsDialogsProps } from "../features/projects/projects-dialogs";
import type { ShellState } from "../features/shell/shell-state";
import { canAct, canReview, shownSession, shownView, sidebarLocked } from "../selectors/session-selectors";
import type { ComposerState } from "../stores/composer-store";
import { hasOwn } from "../stores/plain-map";
import type { AppParts } from "./compose-app";

/** The selected new-session draft, while it exists. */
function selectedDraft(shell: ShellState, composer: ComposerState) {
  const id = shell.selectedDraftId;
  return id !== undefined && hasOwn(composer.newSessions, id) ? composer.newSessions[id] : undefined;
}

/** The folder of the shown draft or session, when it lies on this planet. */
function shownLocalOrigin(shell: ShellState, composer: ComposerState): string | undefined {
  const draft = selectedDraft(shell, composer);
  if (draft) return draft.origin || undefined;
  const session = shownSession(shell);
  return session && session.originPlanetId === shell.overview?.self.id ? session.origin : undefined;
}

export function commandState(shell: ShellState, composer: ComposerState, folderPickerOpen: boolean, mac: boolean): ShellCommandState {
  const draft = selectedDraft(shell, composer);
  const view = shownView(shell);
  return {
    mac,
    hasOverview: shell.overview !== undefined,
    projectsSupported: Array.isArray(shell.overview?.projects),
    free: !sidebarLocked(shell),
    reviewOpen: shell.review !== undefined,
    mode: shell.mode,
    drafts: Object.values(composer.newSessions),
    sessions: shell.overview?.sessions ?? [],
    draftSelected: draft !== undefined,
    folderPickerOpen,
    shownProjectLocal: shownLocalOrigin(shell, composer) !== undefined,
    composerTarget: draft !== undefined || (view !== undefined && view.session.phase !== "archived"),
    canAct: canAct(shell),
    canReview: canReview(shell),
  };
}

function commandActions(parts: AppParts): ShellCommandActions {
  const { shell, composer, projects } = parts;
  return {
    selectDraft: (id) => shell.selectDraft(id),
    selectSession: (id) => shell.selectSession(id),
    startNewSession: () => projects.startNewSession(false),
    deleteDraft: () => {
      const id = shell.store.getState().selectedDraftId;
      if (id === undefined) return;
      composer.discardDraft(id);
      shell.selectDraft(undefined);
    },
    openFolderPicker: () => projects.openFolderPicker(),
    chooseProject: () => projects.openChooser("switch"),
    projectSettings: () => {
      const origin = shownLocalOrigin(shell.store.getState(), composer.getState());
      if (origin !== undefined) void projects.openProjectSettings(origin);
    },
    focusComposer: () => window.dispatchEvent(new Event(FOCUS_COMPOSER_EVENT)),
    switchMode: (mode) => shell.switchMode(mode),
    openJumpMenu: () => shell.openJumpMenu(),
    startReview: () => void shell.startReview(),
  };
}

/** The palette, its shortcuts and the projects' dialogs. */
export function AppOverlays({
  parts,
  renderModelPicker,
}: {
  parts: AppParts;
  renderModelPicker?: ProjectsDialogsProps["renderModelPicker"];
}) {
  const shell = useStore(parts.shell.store);
  const composer = useStore(parts.composer.store);
  const projectsView = useStore(parts.projects.store);
  const paletteOpen = useStore(parts.palette, (s) => s.open);
  const mac = isMacPlatform(typeof navigator === "undefined" ? undefined : navigator.platform);
  const state = useMemo(
    () => commandState(shell, composer, projectsView.folderPicker !== undefined, mac),
    [shell, composer, projectsView.folderPicker, mac],
  );
  const actions = useMemo(() => commandActions(parts), [parts]);
  return (
    <>
      <CommandsHost
        state={state}
        actions={actions}
        open={paletteOpen}
        setOpen={(open) => parts.palette.setState({ open })}
        startNewSessionSkippingChooser={() => parts.projects.startNewSession(true)}
      />
      <ProjectsDialogs controller={parts.projects} shell={shell} renderModelPicker={renderModelPicker} />
    </>
  );
}

/** The sidebar's project filter over the shell's scope. */
export function AppProjectFilter({ parts, locked }: { parts: AppParts; locked: boolean }) {
  const overview = useStore(parts.shell.store, (s) => s.overview);
  const scope = useStore(parts.shell.store, (s) => s.projectScope);
  useStore(parts.composer.store, (s) => s.newSessions);
  const scopeName = scope === undefined ? undefined : parts.projects.entries().find((e) => e.key === scope)?.name;
  return (
    <ProjectFilter
      scopeName={scopeName}
      hasOverview={overview !== undefined}
      projectsSupported={Array.isArray(overview?.projects)}
      locked={locked}
      onChoose={() => parts.projects.openChooser("switch")}
      onAdd={() => parts.projects.openFolderPicker()}
    />
  );
}
