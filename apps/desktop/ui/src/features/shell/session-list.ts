/**
 * What the sidebar lists, as pure functions over the overview: the session
 * rows with the archive row, the planet rows, the texts each row shows and
 * the items of a session's actions menu.
 */
import type { OverviewPlanet, OverviewSession, PlanetOverview, Project } from "../../records/planet-records";
import { projectKey } from "../../records/project-key";

export { projectKey };

export function sessionProjectKey(session: OverviewSession): string {
  return projectKey(session.originPlanetId, session.origin);
}

/** The project list's name for the session's key, else the origin's last component, else the origin. */
export function projectName(session: { originPlanetId: string; origin: string }, projects: readonly Project[] | undefined): string {
  const key = projectKey(session.originPlanetId, session.origin);
  const named = projects?.find((p) => projectKey(p.originPlanetId, p.originPath) === key)?.name;
  if (named) return named;
  const last = session.origin.split("/").filter((part) => part !== "").pop();
  return last || session.origin || "Choose project";
}

export type SessionListItem =
  | { kind: "session"; session: OverviewSession; projectName: string }
  | { kind: "archive"; count: number; expanded: boolean };

export interface SessionListInput {
  sessions: readonly OverviewSession[];
  projects?: readonly Project[];
  query: string;
  /** Only sessions of this project key are listed. */
  scope?: string;
  archiveOpen: boolean;
  selectedId?: string;
}

export function sessionListItems(input: SessionListInput): SessionListItem[] {
  const query = input.query.trim().toLowerCase();
  const searching = query !== "";
  const kept: { session: OverviewSession; projectName: string }[] = [];
  for (const session of input.sessions) {
    if (input.scope !== undefined && sessionProjectKey(session) !== input.scope) continue;
    const name = projectName(session, input.projects);
    const haystack = [session.title, session.origin, session.ownerName, name].join(" ").toLowerCase();
    if (haystack.includes(query)) kept.push({ session, projectName: name });
  }
  const rows: SessionListItem[] = [];
  const archived: typeof kept = [];
  for (const entry of kept) {
    if (entry.session.phase === "archived") archived.push(entry);
    else rows.push({ kind: "session", ...entry });
  }
  if (archived.length > 0) {
    const expanded = searching || input.archiveOpen;
    rows.push({ kind: "archive", count: archived.length, expanded });
    for (const entry of archived) {
      if (expanded || entry.session.id === input.selectedId) rows.push({ kind: "session", ...entry });
    }
  }
  return rows;
}

function healthWord(health: string): string {
  if (health === "healthy") return "Healthy";
  if (health === "unknown") return "Unknown health";
  return "Unhealthy";
}

/** What the row's third line adds after the owner: nothing when healthy, else the health. */
export function sessionHealthSuffix(session: OverviewSession): string {
  return session.health === "healthy" ? "" : ` · ${healthWord(session.health)}`;
}

/** The row's third line: the owner, and the health unless it is healthy. */
export function sessionDetail(session: OverviewSession): string {
  return session.ownerName + sessionHealthSuffix(session);
}

/** The row's accessible label. */
export function sessionLabel(session: OverviewSession, projectName: string): string {
  return `${session.title} ${session.ownerName} · ${session.phase} · ${healthWord(session.health)} · ${projectName}`;
}

/** The row's hint: title, origin, and owner, phase and health. */
export function sessionHint(session: OverviewSession): string {
  return [session.title, session.origin, [session.ownerName, session.phase, healthWord(session.health)].join(" · ")].join(
    "\n",
  );
}

export type SessionMenuItemId = "new-session" | "return-review" | "project-settings" | "discard";

export interface SessionMenuItem {
  id: SessionMenuItemId;
  label: string;
  enabled: boolean;
  /** Drawn after a separator. */
  separated?: boolean;
}

const DISCARDABLE = new Set(["active", "faulted", "archived", "discarding"]);

/** The items of a session's actions menu, each only where it applies. */
export function sessionMenuItems(session: OverviewSession, overview: PlanetOverview): SessionMenuItem[] {
  const local = session.originPlanetId === overview.self.id;
  const projects = Array.isArray(overview.projects);
  const items: SessionMenuItem[] = [];
  if (projects && local) items.push({ id: "new-session", label: "New session in this project", enabled: true });
  if (local && session.phase === "active") items.push({ id: "return-review", label: "Return & review", enabled: true });
  if (projects && local) items.push({ id: "project-settings", label: "Project settings", enabled: true });
  const discardable =
    local &&
    DISCARDABLE.has(session.phase) &&
    (session.phase === "archived" || session.reviewId === undefined);
  items.push({ id: "discard", label: "Discard session…", enabled: discardable, separated: true });
  return items;
}

export interface PlanetListItem {
  planet: OverviewPlanet;
  status: string;
}

/** Planets matching the query, local first, then online, then by name. */
export function planetListItems(planets: readonly OverviewPlanet[], query: string): PlanetListItem[] {
  const q = query.trim().toLowerCase();
  return planets
    .filter((p) => (p.local ? `${p.name} this planet local` : p.name).toLowerCase().includes(q))
    .sort(
      (a, b) =>
        Number(b.local) - Number(a.local) ||
        Number(b.online) - Number(a.online) ||
        (a.name < b.name ? -1 : a.name > b.name ? 1 : 0),
    )
    .map((planet) => ({ planet, status: planet.local ? "This planet" : planet.online ? "Online" : "Unknown health" }));
}
