/**
 * The planet's saved projects and the last session of each project, kept
 * in local storage under "verdanook:projects:v1" so that the project list
 * and the selection come back at once after a restart.
 *
 * Loading sanitizes: a value of the wrong shape gives the empty store,
 * projects of another planet than the stored one are dropped, and a
 * project's default model keeps only provider and model, so an API key
 * never reaches storage. Write failures are ignored.
 */
import { createStore, type StoreApi } from "zustand/vanilla";
import type { Project } from "../records/planet-records";
import { projectKey } from "../records/project-key";
import { reduceProfile, type StorageLike } from "./composer-store";
import { hasOwn, isObj, mapOf, withKey } from "./plain-map";

export const PROJECTS_STORAGE_KEY = "verdanook:projects:v1";

export interface ProjectsData {
  /** The planet whose projects are held. */
  planetId: string | null;
  projects: Project[];
  /** Project key to the last session opened in it. */
  lastSessions: Record<string, string>;
  /** Project key of the last opened session. */
  lastProject: string | null;
}

export function emptyProjectsData(): ProjectsData {
  return { planetId: null, projects: [], lastSessions: {}, lastProject: null };
}

/** A project with only the fields the interface keeps; the default model without any key. */
function keptProject(value: Record<string, unknown>): Project {
  return {
    id: value.id as string,
    name: value.name as string,
    originPath: value.originPath as string,
    originPlanetId: value.originPlanetId as string,
    defaultModel: reduceProfile(value.defaultModel) ?? null,
  };
}

/** The projects as the store keeps them (what `syncProjects` compares and writes). */
export function keptProjects(projects: readonly Project[]): Project[] {
  return projects.map((p) => keptProject(p as unknown as Record<string, unknown>));
}

/** Reads and sanitizes the stored value; never throws. */
export function loadProjectsData(storage: StorageLike | undefined): ProjectsData {
  try {
    const raw = storage?.getItem(PROJECTS_STORAGE_KEY);
    if (raw === null || raw === undefined) return emptyProjectsData();
    const parsed: unknown = JSON.parse(raw);
    if (!isObj(parsed) || typeof parsed.planetId !== "string" || !Array.isArray(parsed.projects)) {
      return emptyProjectsData();
    }
    const planetId = parsed.planetId;
    const projects = parsed.projects
      .filter(
        (p): p is Record<string, unknown> =>
          isObj(p) &&
          typeof p.id === "string" &&
          typeof p.name === "string" &&
          typeof p.originPath === "string" &&
          p.originPlanetId === planetId,
      )
      .map(keptProject);
    const lastSessions = isObj(parsed.lastSessions)
      ? mapOf(Object.entries(parsed.lastSessions).filter((e): e is [string, string] => typeof e[1] === "string"))
      : {};
    const lastProject = typeof parsed.lastProject === "string" ? parsed.lastProject : null;
    return { planetId, projects, lastSessions, lastProject };
  } catch {
    return emptyProjectsData();
  }
}

export class ProjectsStore {
  readonly store: StoreApi<ProjectsData>;

  constructor(private readonly storage?: StorageLike) {
    this.store = createStore<ProjectsData>()(() => loadProjectsData(storage));
  }

  getState(): ProjectsData {
    return this.store.getState();
  }

  subscribe(listener: (state: ProjectsData) => void): () => void {
    return this.store.subscribe(listener);
  }

  private change(patch: Partial<ProjectsData>): void {
    this.store.setState(patch);
    const { planetId, projects, lastSessions, lastProject } = this.getState();
    try {
      this.storage?.setItem(PROJECTS_STORAGE_KEY, JSON.stringify({ planetId, projects, lastSessions, lastProject }));
    } catch {
      // The list comes back from the next overview; nothing else depends on the write.
    }
  }

  /** Holds the projects of the answering planet; another planet empties the remembered sessions. */
  syncProjects(planetId: string, projects: readonly Project[]): void {
    const s = this.getState();
    const kept = keptProjects(projects);
    if (s.planetId === planetId && JSON.stringify(s.projects) === JSON.stringify(kept)) return;
    if (s.planetId !== planetId) this.change({ planetId, projects: kept, lastSessions: {}, lastProject: null });
    else this.change({ projects: kept });
  }

  /** Remembers the session as the last one of its project and its project as the last one. */
  rememberSession(session: { id: string; originPlanetId: string; origin: string }): void {
    const key = projectKey(session.originPlanetId, session.origin);
    const s = this.getState();
    if (s.lastProject === key && hasOwn(s.lastSessions, key) && s.lastSessions[key] === session.id) return;
    this.change({ lastProject: key, lastSessions: withKey(s.lastSessions, key, session.id) });
  }

  /** The last session of the given project, or of the last project. */
  rememberedSession(key?: string): string | undefined {
    const s = this.getState();
    const project = key ?? s.lastProject;
    return project !== null && hasOwn(s.lastSessions, project) ? s.lastSessions[project] : undefined;
  }
}
