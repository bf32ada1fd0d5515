/**
 * A new-session draft's rules as plain functions: when it can start, its
 * hint and project label, the draft key it keeps, the session groups it
 * offers, and the start itself (register the folder when needed, create
 * the session under the draft's id, queue the text as its first input).
 */
import type { NewSessionBody } from "../../api/planet-api";
import type { CreatedSession, ModelProfile, PlanetOverview, Project, Provider } from "../../records/planet-records";
import type { NewSessionDraft } from "../../stores/composer-store";

/** A key typed in the draft's picker: memory only, never stored. */
export interface DraftKey {
  provider: Provider;
  model: string;
  apiKey: string;
}

/** The draft key counts for the profile: same provider, and a key. */
export function keyFor(key: DraftKey | undefined, profile: { provider: Provider } | undefined): string | undefined {
  return key && profile && key.provider === profile.provider && key.apiKey !== "" ? key.apiKey : undefined;
}

export function canStart(overview: PlanetOverview, draft: NewSessionDraft, key: DraftKey | undefined): boolean {
  const profile = draft.profile;
  if (!Array.isArray(overview.projects) || !profile) return false;
  return overview.credentials[profile.provider] === true || keyFor(key, profile) !== undefined;
}

export function hint(draft: NewSessionDraft, startable: boolean): string {
  if (draft.origin === "") return "Choose a project to get started.";
  if (!startable) return "Choose a model to get started.";
  return "Your moon starts when you send the first message.";
}

/** The overview's project of the draft: by its project id, else by its folder. */
export function draftProject(overview: PlanetOverview, draft: NewSessionDraft): Project | undefined {
  const projects = overview.projects ?? [];
  return (
    (draft.projectId !== undefined ? projects.find((p) => p.id === draft.projectId) : undefined) ??
    (draft.origin !== "" ? projects.find((p) => p.originPath === draft.origin) : undefined)
  );
}

/** The project button: the project's name, else the folder's last component, else "Choose project". */
export function projectLabel(overview: PlanetOverview, draft: NewSessionDraft): string {
  const project = draftProject(overview, draft);
  if (project) return project.name;
  return draft.origin.split("/").filter((part) => part !== "").at(-1) ?? "Choose project";
}

/**
 * The draft key after a choice in the draft's picker: a typed key becomes
 * the draft key; the old one stays while the provider stays; else none.
 */
export function keyAfterChoice(old: DraftKey | undefined, chosen: ModelProfile): DraftKey | undefined {
  if (chosen.apiKey !== undefined && chosen.apiKey !== "") {
    return { provider: chosen.provider, model: chosen.model, apiKey: chosen.apiKey };
  }
  return old && old.provider === chosen.provider ? old : undefined;
}

export interface GroupOption {
  value: string;
  label: string;
}

export const ISOLATED_LABEL = "Isolated from other moons";

/** "Isolated", then each distinct group among the sessions and the current choice, once. */
export function groupOptions(overview: PlanetOverview, current: string): GroupOption[] {
  const groups = new Set<string>();
  for (const s of overview.sessions) if (s.networkGroup) groups.add(s.networkGroup);
  if (current !== "") groups.add(current);
  return [
    { value: "", label: ISOLATED_LABEL },
    ...[...groups].map((g) => ({ value: g, label: `Session group ${g.slice(0, 8)}` })),
  ];
}

export interface StartDeps {
  registerProject(originPath: string): Promise<Project>;
  createSession(body: NewSessionBody): Promise<CreatedSession>;
  /** Adds a freshly registered project to the overview and the projects store. */
  saveProjectLocally(project: Project): void;
  queueInitial(sessionId: string, text: string): void;
  dropKey(): void;
  created(sessionId: string): Promise<void>;
}

/**
 * Creates the draft's session. Called only when the draft can start; a
 * failure rejects and leaves the draft, its text and its key in place, so
 * that sending again retries under the same session id.
 */
export async function startSession(
  deps: StartDeps,
  overview: PlanetOverview,
  draft: NewSessionDraft & { profile: ModelProfile },
  text: string,
  key: DraftKey | undefined,
): Promise<void> {
  let project = draftProject(overview, draft);
  if (!project) {
    project = await deps.registerProject(draft.origin);
    deps.saveProjectLocally(project);
  }
  const apiKey = keyFor(key, draft.profile);
  const profile: ModelProfile = { provider: draft.profile.provider, model: draft.profile.model };
  if (apiKey !== undefined) profile.apiKey = apiKey;
  const body: NewSessionBody = { id: draft.id, projectId: project.id, profile };
  if (draft.networkGroup !== "") body.networkGroup = draft.networkGroup;
  const session = await deps.createSession(body);
  deps.queueInitial(session.id, text);
  deps.dropKey();
  await deps.created(session.id);
}
