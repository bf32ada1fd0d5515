/**
 * The shell's commands in the palette, in their order, each only while its
 * condition holds, and the texts of their shortcuts on this platform.
 */
import type { OverviewSession } from "../../records/planet-records";
import { SESSIONS_GROUP, type PaletteCommand } from "../../ui/palette-list";

/** "Mac" in the platform name: Command; elsewhere Control. */
export function isMacPlatform(platform: string | undefined): boolean {
  return /Mac/.test(platform ?? "");
}

export const shortcutTexts = (mac: boolean) => ({
  palette: mac ? "⌘ K" : "Ctrl K",
  newSession: mac ? "⌘ N" : "Ctrl N",
  focusComposer: mac ? "⇧ ⌘ L" : "Ctrl Shift L",
});

/** What the commands' conditions read, derived by the caller from the shell. */
export interface ShellCommandState {
  mac: boolean;
  hasOverview: boolean;
  projectsSupported: boolean;
  /** Neither busy nor showing a review. */
  free: boolean;
  reviewOpen: boolean;
  mode: "sessions" | "constellation";
  drafts: readonly { id: string; origin: string }[];
  sessions: readonly OverviewSession[];
  draftSelected: boolean;
  folderPickerOpen: boolean;
  /** The shown draft's or session's project lies on this planet. */
  shownProjectLocal: boolean;
  /** A draft is selected, or a shown view's session is not archived. */
  composerTarget: boolean;
  canAct: boolean;
  canReview: boolean;
}

export interface ShellCommandActions {
  selectDraft(id: string): void;
  selectSession(id: string): void;
  startNewSession(): void;
  deleteDraft(): void;
  openFolderPicker(): void;
  chooseProject(): void;
  projectSettings(): void;
  focusComposer(): void;
  switchMode(mode: "sessions" | "constellation"): void;
  openJumpMenu(): void;
  startReview(): void;
}

export function shellCommands(s: ShellCommandState, act: ShellCommandActions): PaletteCommand[] {
  const keys = shortcutTexts(s.mac);
  const commands: PaletteCommand[] = [];
  const add = (when: boolean, command: PaletteCommand) => {
    if (when) commands.push(command);
  };
  for (const draft of s.drafts) {
    add(s.free, {
      id: `draft:${draft.id}`,
      label: "New session",
      detail: `${draft.origin || "Choose project"} · Draft`,
      group: SESSIONS_GROUP,
      run: () => act.selectDraft(draft.id),
    });
  }
  for (const session of s.sessions) {
    add(s.free, {
      id: session.id,
      label: session.title,
      detail: [session.origin, session.ownerName, session.phase].join(" · "),
      group: SESSIONS_GROUP,
      run: () => act.selectSession(session.id),
    });
  }
  add(s.projectsSupported && s.hasOverview && s.free, {
    id: "new-session",
    label: "New session",
    shortcut: keys.newSession,
    run: act.startNewSession,
  });
  add(s.mode === "sessions" && s.draftSelected && s.free, { id: "delete-draft", label: "Delete draft", run: act.deleteDraft });
  add(s.projectsSupported && s.hasOverview && s.free && !s.folderPickerOpen, {
    id: "add-folder",
    label: "Add project",
    run: act.openFolderPicker,
  });
  add(s.hasOverview && s.free, { id: "choose-project", label: "Choose project", run: act.chooseProject });
  add(s.projectsSupported && s.shownProjectLocal && s.free, {
    id: "project-settings",
    label: "Project settings",
    run: act.projectSettings,
  });
  add(s.mode === "sessions" && s.composerTarget && !s.reviewOpen, {
    id: "focus-composer",
    label: "Focus composer",
    shortcut: keys.focusComposer,
    run: act.focusComposer,
  });
  add(s.free, {
    id: "constellation",
    label: s.mode === "sessions" ? "Open constellation" : "Back to sessions",
    run: () => act.switchMode(s.mode === "sessions" ? "constellation" : "sessions"),
  });
  add(s.canAct, { id: "jump", label: "Jump to another planet", run: act.openJumpMenu });
  add(s.canReview, { id: "review", label: "Review workspace", run: act.startReview });
  return commands;
}
