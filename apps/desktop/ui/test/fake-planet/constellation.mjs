// The fake planet's constellation: its identity, the invitations it issues
// and revokes, the peers enrolled by pasted details, and the "constellation"
// scenario (resources, moon inventories, an offline planet, a planet that
// cannot take another moon).
//
// `routeConstellation` answers the requests it knows and returns undefined
// for the rest; a refusal throws {message} as every route of the server does.

import { randomUUID } from "node:crypto";

export const IDENTITY = {
  planetId: "planet-a",
  name: "Studio",
  endpoint: "https://studio.lan:7447",
  fingerprint: "SHA256:4f:9a:11:c2",
  publicKey: "cHVibGljLWtleQ==",
};

const DAY_MS = 86_400_000;
const ORPHAN_SESSION = "5e6f7081-92a3-44b5-86c7-e8f90a1b2c34";

function fail(message) {
  throw { message };
}

/** Invitations per planet state: id → {endpoint, expiresAt, revoked}. */
const invitations = new WeakMap();

function invitationsOf(planet) {
  let map = invitations.get(planet);
  if (!map) invitations.set(planet, (map = new Map()));
  return map;
}

/** The invitations the fake issued, for tests: [{id, endpoint, expiresAt, revoked}]. */
export function issuedInvitations(planet) {
  return [...invitationsOf(planet)].map(([id, invitation]) => ({ id, ...invitation }));
}

/** Planets, resources and inventories of the "constellation" scenario. */
export function constellationScenario(planet, sessionIds) {
  const local = planet.planets.find((p) => p.id === "planet-a");
  local.inventory = [
    { sessionId: sessionIds.atlas, transactionId: "tx-1", title: "Atlas: add tests", phase: "active", state: "ready_for_handoff", health: "healthy" },
    { sessionId: sessionIds.atlas, title: "Atlas: add tests", phase: "active", state: "running", health: "healthy" },
    { sessionId: ORPHAN_SESSION, transactionId: "tx-9", title: "Orphaned moon", phase: "retained", state: "waiting_for_owner", health: "unhealthy" },
  ];
  const laptop = planet.planets.find((p) => p.id === "planet-b");
  Object.assign(laptop, {
    online: false,
    resources: {
      admission: { memoryBytes: 8589934592, diskBytes: 107374182400, canStartZuzi: true },
      cpu: { logical: 8, load: [0.5, 0.4, 0.3] },
      reservations: { moons: 0, pendingMoons: 0 },
      observedAt: Date.now() - 80 * 60_000,  // its last report, before it went offline
    },
    inventory: [{ sessionId: sessionIds.remote, transactionId: "tx-4", title: "Borealis: docs", phase: "active", state: "running", health: "healthy" }],
  });
  planet.planets.push(
    {
      id: "planet-c",
      name: "Rack",
      local: false,
      online: true,
      compatible: false,
      resources: {
        admission: { memoryBytes: 1610612736, diskBytes: 5368709120, canStartZuzi: false, reason: "Not enough memory for another moon." },
        cpu: { logical: 4, load: [3.96, 3.5, 3.1] },
        reservations: { moons: 5, pendingMoons: 2 },
      },
      inventory: [],
    },
    { id: "planet-d", name: "Spare", local: false, online: true, compatible: true },
  );
}

/** Answers the constellation requests; undefined for any other request. */
export function routeConstellation(planet, { method, url, parts, body }, options) {
  if (method === "GET" && url.pathname === "/identity") return { ...IDENTITY };
  if (method === "POST" && url.pathname === "/peers") {
    if (!body || typeof body !== "object" || Array.isArray(body)) fail("peer details must be a JSON object");
    if (typeof body.endpoint !== "string" || !body.endpoint.startsWith("https://")) fail("peer details need an https endpoint");
    const id = typeof body.planetId === "string" ? body.planetId : `planet-${planet.planets.length + 1}`;
    if (planet.planets.some((p) => p.id === id)) fail(`planet ${id} is already enrolled`);
    planet.planets.push({ id, name: typeof body.name === "string" ? body.name : "Peer", local: false, online: true, compatible: true });
    return {};
  }
  if (method === "POST" && url.pathname === "/invitations") {
    if (typeof body?.endpoint !== "string") fail("endpoint missing");
    const id = `inv-${randomUUID().slice(0, 8)}`;
    // A negative number of days issues an invitation that has already expired.
    const expiresAt = Date.now() + (options.invitationDays ?? 30) * DAY_MS;
    invitationsOf(planet).set(id, { endpoint: body.endpoint, expiresAt, revoked: false });
    return { id, command: `verdanook-install --enroll ${body.endpoint} --token T0K3N-${id.slice(4)}`, expiresAt };
  }
  if (method === "POST" && parts[0] === "invitations" && parts.length === 3 && parts[2] === "revoke") {
    const invitation = invitationsOf(planet).get(parts[1]) ?? fail(`unknown invitation ${parts[1]}`);
    invitation.revoked = true;
    return {};
  }
  return undefined;
}
