/**
 * The project chooser: the palette over the project list, to switch the
 * sidebar's scope, to start a new session in a project, or to move the
 * selected draft into another project.
 */
import { FolderPlus, Folder, Layers } from "lucide-react";
import { CommandPalette } from "../../ui/command-palette";
import type { PaletteCommand } from "../../ui/palette-list";
import type { ProjectEntry } from "../../selectors/project-entries";
import type { ChooserMode } from "./projects-controller";

export interface ChooserActions {
  chooseScope(key: string | undefined): void;
  moveDraft(entry: ProjectEntry, draftId: string): void;
  newSessionInFolder(origin: string): void;
  openFolderPicker(forDraft: boolean): void;
}

export interface ChooserInput {
  mode: ChooserMode;
  /** All entries in "switch" mode, the own ones otherwise. */
  entries: readonly ProjectEntry[];
  scope?: string;
  selectedDraftId?: string;
  projectsSupported: boolean;
}

export const PROJECTS_GROUP = "Projects";

export function chooserCommands(input: ChooserInput, act: ChooserActions): PaletteCommand[] {
  const { mode } = input;
  const rows: PaletteCommand[] = [];
  if (mode === "switch") {
    rows.push({
      id: "all-projects",
      label: "All projects",
      group: PROJECTS_GROUP,
      icon: <Layers size={14} />,
      checked: input.scope === undefined,
      showOnSearch: false,
      run: () => act.chooseScope(undefined),
    });
  }
  for (const entry of input.entries) {
    const draftId = input.selectedDraftId;
    rows.push({
      id: entry.key,
      label: entry.name,
      detail: entry.origin,
      group: PROJECTS_GROUP,
      icon: <Folder size={14} />,
      checked: mode === "switch" && entry.key === input.scope,
      keepOpen: mode === "draft",
      run: () => {
        if (mode === "switch") act.chooseScope(entry.key);
        else if (mode === "draft" && draftId !== undefined) act.moveDraft(entry, draftId);
        else act.newSessionInFolder(entry.origin);
      },
    });
  }
  if (input.projectsSupported) {
    rows.push({
      id: "new-project",
      label: "Add project…",
      icon: <FolderPlus size={14} />,
      run: () => act.openFolderPicker(mode === "draft"),
    });
  }
  return rows;
}

export interface ProjectChooserProps extends ChooserInput {
  busy: boolean;
  error?: string;
  actions: ChooserActions;
  onClose(): void;
}

export function ProjectChooser({ busy, error, actions, onClose, ...input }: ProjectChooserProps) {
  return (
    <CommandPalette
      open
      onOpenChange={(open) => {
        if (!open) onClose();
      }}
      commands={chooserCommands(input, actions)}
      title={input.mode === "new-session" ? "New session in…" : "Projects"}
      searchLabel="Search projects"
      placeholder="Search projects…"
      emptyMessage="No matching projects."
      busy={busy}
      footer={
        error !== undefined ? (
          <p className="v1-palette-error" role="alert">
            {error}
          </p>
        ) : undefined
      }
    />
  );
}
