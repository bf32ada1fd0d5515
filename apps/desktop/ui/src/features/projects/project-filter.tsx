/** The sidebar's project filter: the scope's name opening the chooser, and "Add project". */
import { ChevronsUpDown, FolderPlus } from "lucide-react";
import { Button, IconButton } from "../../ui/button";
import "./projects.css";

export interface ProjectFilterProps {
  /** The scoped project's name; none shows "All projects". */
  scopeName?: string;
  hasOverview: boolean;
  projectsSupported: boolean;
  locked: boolean;
  onChoose(): void;
  onAdd(): void;
}

/** The button's name keeps the name it shows, so speech and sight agree. */
export function ProjectFilter({ scopeName, hasOverview, projectsSupported, locked, onChoose, onAdd }: ProjectFilterProps) {
  return (
    <div className="v1-project-filter">
      <Button
        variant="quiet"
        className="v1-project-filter-button"
        aria-label={`Choose project view: ${scopeName ?? "All projects"}`}
        title="Choose project view"
        disabled={!hasOverview || locked}
        onClick={onChoose}
      >
        <span className="v1-project-filter-name">{scopeName ?? "All projects"}</span>
        <ChevronsUpDown size={12} aria-hidden />
      </Button>
      <IconButton
        label="Add project"
        icon={<FolderPlus size={15} aria-hidden />}
        disabled={!hasOverview || locked || !projectsSupported}
        onClick={onAdd}
      />
    </div>
  );
}
