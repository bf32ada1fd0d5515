/**
 * The project list, derived from four sources: the origins of the known
 * sessions, remembered folders, the folders of new-session drafts and the
 * planet's saved projects. A later source replaces an earlier entry of the
 * same key but keeps its place, so a session's folder that is also a saved
 * project is listed once, under the project's name, where the session put it.
 */
import type { PlanetOverview, Project } from "../records/planet-records";
import { projectKey } from "../records/project-key";

export interface ProjectEntry {
  key: string;
  origin: string;
  originPlanetId: string;
  name: string;
  /** The saved project, when the planet keeps one for this folder. */
  project?: Project;
}

/** A folder's name: its last non-empty component, else the folder itself. */
export function folderName(origin: string): string {
  return origin.split("/").filter((part) => part !== "").pop() ?? origin;
}

export function projectEntries(
  overview: PlanetOverview | undefined,
  storedProjects: readonly Project[],
  rememberedFolders: readonly string[],
  draftOrigins: readonly string[],
): ProjectEntry[] {
  const entries = new Map<string, ProjectEntry>();
  const add = (origin: string, originPlanetId: string, name: string, project?: Project) => {
    const key = projectKey(originPlanetId, origin);
    const entry: ProjectEntry = { key, origin, originPlanetId, name };
    if (project) entry.project = project;
    // Map.set on a present key keeps its place.
    entries.set(key, entry);
  };
  for (const session of overview?.sessions ?? []) {
    add(session.origin, session.originPlanetId, folderName(session.origin));
  }
  if (overview) {
    for (const folder of [...rememberedFolders, ...draftOrigins.filter((o) => o !== "")]) {
      add(folder, overview.self.id, folderName(folder));
    }
  }
  const projects = overview?.projects ?? storedProjects;
  for (const project of projects) add(project.originPath, project.originPlanetId, project.name, project);
  return [...entries.values()];
}

/** The entries whose origin lies on this planet. */
export function ownProjectEntries(entries: readonly ProjectEntry[], planetId: string | undefined): ProjectEntry[] {
  return planetId === undefined ? [] : entries.filter((e) => e.originPlanetId === planetId);
}
