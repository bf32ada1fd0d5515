import type { OverviewSession } from "../../records/planet-records";

/**
 * The session to show after an overview arrives: the current one while it
 * is listed, else the remembered session of the last project, the first
 * active and healthy one, the first archived one, the first one, or none.
 */
export function chooseSelection(
  sessions: readonly OverviewSession[],
  selectedId: string | undefined,
  rememberedId: string | undefined,
): string | undefined {
  const listed = (id: string | undefined) => id !== undefined && sessions.some((s) => s.id === id);
  if (listed(selectedId)) return selectedId;
  if (listed(rememberedId)) return rememberedId;
  return (
    sessions.find((s) => s.phase === "active" && s.health === "healthy")?.id ??
    sessions.find((s) => s.phase === "archived")?.id ??
    sessions[0]?.id
  );
}
