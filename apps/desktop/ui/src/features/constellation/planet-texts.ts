/**
 * The texts of the constellation view, derived from one `OverviewPlanet`
 * without React: the planet line, the resource summary and the moon
 * inventory with its search.
 */
import type { InventoryRow, OverviewPlanet, PlanetResources } from "../../records/planet-records";

const GIB = 1024 ** 3;

export function gibText(bytes: number): string {
  return `${(bytes / GIB).toFixed(1)} GiB`;
}

/** `observedAt` (epoch milliseconds or a date text) as a local time of day; an unreadable text as it is. */
export function timeOfDay(at: number | string): string {
  const date = new Date(at);
  if (Number.isNaN(date.getTime())) return String(at);
  return date.toLocaleTimeString();
}

export function planetLine(planet: OverviewPlanet) {
  return {
    role: planet.local ? "This planet" : "Paired planet",
    health: planet.online ? "Online" : "Unknown health",
    runtime: planet.compatible ? "Compatible runtime" : "Runtime unavailable",
  };
}

export function capacityText(resources: PlanetResources): string {
  const admission = resources.admission;
  if (admission?.canStartZuzi) return "Capacity available for another moon.";
  return admission?.reason || "No capacity available.";
}

/** "{moons} reserved · {pending} pending · Observed {time}"; the parts the planet did not report are left out. */
export function countsText(resources: PlanetResources): string {
  const parts: string[] = [];
  if (resources.reservations) {
    parts.push(`${resources.reservations.moons} reserved · `, `${resources.reservations.pendingMoons} pending · `);
  }
  if (resources.observedAt !== undefined) parts.push(`Observed ${timeOfDay(resources.observedAt)}`);
  return parts.join("").replace(/ · $/, "");
}

export function loadText(resources: PlanetResources): string | undefined {
  const load = resources.cpu?.load[0];
  return load === undefined ? undefined : `load ${load.toFixed(1)}`;
}

/** Without a resource report: what is known about the planet's capacity. */
export function noResourcesText(planet: OverviewPlanet): string {
  return planet.online ? "Resource report unavailable." : "This planet is unreachable. Its current capacity is unknown.";
}

/** The key of an inventory row: the session id, ":" and the transaction id or "owner". */
export function inventoryKey(row: InventoryRow): string {
  return `${row.sessionId}:${row.transactionId ?? "owner"}`;
}

/** The rows whose title, phase and state, joined by blanks and lower-cased, contain the lower-cased search. */
export function filterInventory(rows: readonly InventoryRow[], search: string): InventoryRow[] {
  const needle = search.toLowerCase();
  if (needle === "") return [...rows];
  return rows.filter((row) => `${row.title} ${row.phase} ${row.state}`.toLowerCase().includes(needle));
}

/** The small line under a moon's title: phase, state with blanks for "_", and health ("unknown health" offline). */
export function inventoryDetail(row: InventoryRow, online: boolean): string {
  return [row.phase, row.state.replaceAll("_", " "), online ? row.health : "unknown health"].join(" · ");
}

export function inventoryEmptyText(inventory: readonly InventoryRow[] | undefined, searching: boolean): string {
  if (searching) return "No matching moons.";
  return inventory && inventory.length === 0 ? "No retained moons." : "Zuzi inventory unavailable.";
}
