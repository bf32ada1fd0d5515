import type { PlanetOverview } from "../../src/records/planet-records";
import { CLIENT_ID, overviewSession } from "./logbook-fixtures";

/** An overview of planet-a ("Studio") with saved projects, one session and no other planets, patched. */
export function planetOverview(patch: Partial<PlanetOverview> = {}): PlanetOverview {
  return {
    self: { id: "planet-a", name: "Studio" },
    clientId: CLIENT_ID,
    credentials: {},
    runtime: { ready: true, detail: "" },
    projects: [],
    sessions: [overviewSession()],
    planets: [],
    ...patch,
  };
}
