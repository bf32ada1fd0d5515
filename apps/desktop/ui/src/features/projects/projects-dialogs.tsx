/**
 * The dialogs of the projects feature over the shell: the project chooser,
 * the folder picker and the project settings, each mounted while open.
 */
import { useCallback, type ReactNode } from "react";
import { useStore } from "zustand";
import { ViewBoundary } from "../../ui/error-boundary";
import { FolderPicker } from "./folder-picker";
import { ProjectChooser, type ChooserActions } from "./project-chooser";
import { ProjectSettingsDialog, type DefaultModelSlot } from "./project-settings-dialog";
import type { ProjectsController, ShellView } from "./projects-controller";

export interface ProjectsDialogsProps {
  controller: ProjectsController;
  /** The shell's state (the caller re-renders on its changes). */
  shell: ShellView;
  renderModelPicker?(slot: DefaultModelSlot): ReactNode;
}

export function ProjectsDialogs({ controller, shell, renderModelPicker }: ProjectsDialogsProps) {
  const { chooser, folderPicker, settings } = useStore(controller.store);
  const listFolder = useCallback((folder: string) => controller.listFolder(folder), [controller]);
  const pick = useCallback((path: string) => controller.pickFolder(path), [controller]);
  const openFolder = useCallback<ProjectsController["openFolder"]>((options) => controller.openFolder(options), [controller]);
  const closeFolderPicker = useCallback(() => controller.closeFolderPicker(), [controller]);
  const projectsSupported = Array.isArray(shell.overview?.projects);
  const actions: ChooserActions = {
    chooseScope: (key) => controller.chooseProjectScope(key),
    moveDraft: (entry, draftId) => void controller.chooseDraftProject(entry, draftId),
    newSessionInFolder: (origin) => void controller.newSessionInFolder(origin),
    openFolderPicker: (forDraft) => controller.openFolderPicker(forDraft),
  };
  return (
    <ViewBoundary name="projects">
      {chooser && (
        <ProjectChooser
          mode={chooser.mode}
          entries={chooser.mode === "switch" ? controller.entries() : controller.ownEntries()}
          scope={shell.projectScope}
          selectedDraftId={shell.selectedDraftId}
          projectsSupported={projectsSupported}
          busy={shell.busy}
          error={chooser.error}
          actions={actions}
          onClose={() => controller.closeChooser()}
        />
      )}
      {folderPicker && (
        <FolderPicker
          initialPath={folderPicker.initialPath}
          listFolder={listFolder}
          pick={pick}
          openFolder={openFolder}
          onClose={closeFolderPicker}
        />
      )}
      {settings && (
        <ProjectSettingsDialog
          key={settings.id}
          project={settings}
          planetName={shell.overview?.self.name ?? ""}
          save={(id, name, model) => controller.saveProjectSettings(id, name, model)}
          onClose={() => controller.closeProjectSettings()}
          renderModelPicker={renderModelPicker}
        />
      )}
    </ViewBoundary>
  );
}
