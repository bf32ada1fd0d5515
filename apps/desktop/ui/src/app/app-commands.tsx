/**
 * What the composition root puts over the shell: the command palette with
 * the shell's commands and shortcuts, the projects' dialogs and the
 * sidebar's project filter, wired to the shell, the composer store and the
 * projects controller. Each part subscribes to what it shows, so the
 * shell's frequent changes (the state poll, typing in the composer)
 * re-render none of it.
 */
import { useCallback, useMemo } from "react";
import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import { CommandsHost } from "../features/palette/commands-host";
import { isMacPlatform, type ShellCommandActions, type ShellCommandState } from "../features/palette/shell-commands";
import { ProjectFilter } from "../features/projects/project-filter";
import type { ShellView } from "../features/projects/projects-controller";
import { FOCUS_COMPOSER_EVENT } from "../ui/composer-input";
import { ProjectsDialogs, type ProjectsDialogsProps } from "../features/projects/projects-dialogs";
import type { ShellState } from "../features/shell/shell-state";
import type { OverviewSession } from "../records/planet-records";
import { canAct, canReview, shownSession, shownView, sidebarLocked } from "../selectors/session-selectors";
import type { ComposerState, NewSessionDraft } from "../stores/composer-store";
import { hasOwn } from "../stores/plain-map";
import type { AppParts } from "./compose-app";

type NewSessions = ComposerState["newSessions"];

// One empty list, so that a shell without an overview compares equal to the last.
const NO_SESSIONS: readonly OverviewSession[] = [];

/** The selected new-session draft, while it exists. */
function selectedDraft(draftId: string | undefined, newSessions: NewSessions): NewSessionDraft | undefined {
  return draftId !== undefined && hasOwn(newSessions, draftId) ? newSessions[draftId] : undefined;
}

/** The shown session's folder, when it lies on this planet. */
function localSessionOrigin(shell: ShellState): string | undefined {
  const session = shownSession(shell);
  return session && session.originPlanetId === shell.overview?.self.id ? session.origin : undefined;
}

/** The folder of the shown draft or session, when it lies on this planet. */
function shownLocalOrigin(draft: NewSessionDraft | undefined, sessionOrigin: string | undefined): string | undefined {
  return draft ? draft.origin || undefined : sessionOrigin;
}

/** What the commands read of the shell: plain values, compared one by one. */
export function shellCommandFacts(shell: ShellState) {
  const view = shownView(shell);
  return {
    hasOverview: shell.overview !== undefined,
    projectsSupported: Array.isArray(shell.overview?.projects),
    free: !sidebarLocked(shell),
    reviewOpen: shell.review !== undefined,
    mode: shell.mode,
    sessions: shell.overview?.sessions ?? NO_SESSIONS,
    selectedDraftId: shell.selectedDraftId,
    localSessionOrigin: localSessionOrigin(shell),
    viewOpen: view !== undefined && view.session.phase !== "archived",
    canAct: canAct(shell),
    canReview: canReview(shell),
  };
}

export type ShellCommandFacts = ReturnType<typeof shellCommandFacts>;

export function commandState(facts: ShellCommandFacts, newSessions: NewSessions, folderPickerOpen: boolean, mac: boolean): ShellCommandState {
  const { selectedDraftId, localSessionOrigin, viewOpen, ...shell } = facts;
  const draft = selectedDraft(selectedDraftId, newSessions);
  return {
    ...shell,
    mac,
    drafts: Object.values(newSessions),
    draftSelected: draft !== undefined,
    folderPickerOpen,
    shownProjectLocal: shownLocalOrigin(draft, localSessionOrigin) !== undefined,
    composerTarget: draft !== undefined || viewOpen,
  };
}

/** What the projects' dialogs read of the shell. */
function dialogsShellView(shell: ShellState): ShellView {
  return {
    overview: shell.overview,
    busy: shell.busy,
    mode: shell.mode,
    projectScope: shell.projectScope,
    selectedDraftId: shell.selectedDraftId,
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
      const state = shell.store.getState();
      const draft = selectedDraft(state.selectedDraftId, composer.getState().newSessions);
      const origin = shownLocalOrigin(draft, localSessionOrigin(state));
      if (origin !== undefined) void projects.openProjectSettings(origin);
    },
    focusComposer: () => window.dispatchEvent(new Event(FOCUS_COMPOSER_EVENT)),
    switchMode: (mode) => shell.switchMode(mode),
    openJumpMenu: () => shell.openJumpMenu(),
    startReview: () => void shell.startReview(),
  };
}

type RenderModelPicker = ProjectsDialogsProps["renderModelPicker"];

/** The palette, its shortcuts and the projects' dialogs. */
export function AppOverlays({ parts, renderModelPicker }: { parts: AppParts; renderModelPicker?: RenderModelPicker }) {
  return (
    <>
      <AppCommands parts={parts} />
      <AppProjectsDialogs parts={parts} renderModelPicker={renderModelPicker} />
    </>
  );
}

/** The palette and the shortcuts over the commands the shell and the drafts allow. */
function AppCommands({ parts }: { parts: AppParts }) {
  const facts = useStore(parts.shell.store, useShallow(shellCommandFacts));
  const newSessions = useStore(parts.composer.store, (s) => s.newSessions);
  const folderPickerOpen = useStore(parts.projects.store, (s) => s.folderPicker !== undefined);
  const paletteOpen = useStore(parts.palette, (s) => s.open);
  const mac = isMacPlatform(typeof navigator === "undefined" ? undefined : navigator.platform);
  const state = useMemo(
    () => commandState(facts, newSessions, folderPickerOpen, mac),
    [facts, newSessions, folderPickerOpen, mac],
  );
  const actions = useMemo(() => commandActions(parts), [parts]);
  const setOpen = useCallback((open: boolean) => parts.palette.setState({ open }), [parts]);
  const startSkippingChooser = useCallback(() => parts.projects.startNewSession(true), [parts]);
  return (
    <CommandsHost
      state={state}
      actions={actions}
      open={paletteOpen}
      setOpen={setOpen}
      startNewSessionSkippingChooser={startSkippingChooser}
    />
  );
}

/** The projects' dialogs over the part of the shell they read. */
function AppProjectsDialogs({ parts, renderModelPicker }: { parts: AppParts; renderModelPicker?: RenderModelPicker }) {
  const shell = useStore(parts.shell.store, useShallow(dialogsShellView));
  // The chooser lists the controller's entries, made from these when it renders.
  useStore(parts.composer.store, (s) => s.newSessions);
  useStore(parts.composer.store, (s) => s.folders);
  useStore(parts.projectsStore.store, (s) => s.projects);
  return <ProjectsDialogs controller={parts.projects} shell={shell} renderModelPicker={renderModelPicker} />;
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
