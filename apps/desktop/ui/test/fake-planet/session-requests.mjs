// The fake planet's answers for models, session creation, model changes
// and discards. Each provider lists its own models; a session or a model
// change needs the planet's credential for the provider or a key in the
// request (the key is checked for presence only and never kept).

const SESSION_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

export const MODELS = {
  openrouter: [
    { id: "router/m-large", name: "Router Large" },
    { id: "router/m-fast", name: "Router Fast" },
  ],
  openai: [
    { id: "m-large", name: "Model Large" },
    { id: "m-small", name: "Model Small" },
  ],
  anthropic: [
    { id: "a-deep", name: "Deep Model" },
    { id: "a-quick", name: "Quick Model" },
  ],
};

const fail = (message) => {
  throw { message };
};

const created = (s) => ({ id: s.entry.id, origin: s.entry.origin, originPlanetId: s.entry.originPlanetId });

/** The profile as the planet keeps it, after checking that it can be used. */
function usableProfile(planet, profile, usePlanetCredential) {
  if (!profile || typeof profile !== "object" || !Object.hasOwn(MODELS, profile.provider)) fail("unknown provider");
  if (typeof profile.model !== "string" || profile.model === "") fail("a model is required");
  const keyGiven = typeof profile.apiKey === "string" && profile.apiKey !== "";
  const held = planet.credentials[profile.provider] === true;
  if (!keyGiven && !held && usePlanetCredential !== false) fail(`no credential for ${profile.provider}`);
  return { provider: profile.provider, model: profile.model };
}

/** Answers the request when it is one of these; returns {data} or undefined. */
export function handleSessionRequest(planet, request) {
  const { method, body } = request;
  const url = new URL(request.path, "http://planet.invalid");
  const parts = url.pathname.split("/").filter(Boolean);

  if (method === "GET" && url.pathname === "/models") {
    const provider = url.searchParams.get("provider");
    if (!Object.hasOwn(MODELS, provider ?? "")) fail("unknown provider");
    return { data: structuredClone(MODELS[provider]) };
  }
  if (method === "POST" && url.pathname === "/sessions") {
    if (typeof body?.id !== "string" || !SESSION_ID.test(body.id)) fail("session id must be a canonical UUID");
    const project = planet.projects.find((p) => p.id === body.projectId) ?? fail("unknown project");
    // A retry of the same creation answers with the session made the first time.
    const known = planet.sessions.get(body.id);
    if (known) return { data: created(known) };
    const profile = usableProfile(planet, body.profile, undefined);
    planet.addSession({
      id: body.id,
      title: `${project.name}: new session`,
      origin: project.originPath,
      ownerId: planet.selfId,
      dockId: planet.clientId,
      phase: "starting",
      projectId: project.id,
    });
    const s = planet.sessions.get(body.id);
    s.profile = profile;
    if (typeof body.networkGroup === "string" && body.networkGroup !== "") s.entry.networkGroup = body.networkGroup;
    return { data: created(s) };
  }
  if (method === "POST" && parts[0] === "sessions" && parts.length === 3) {
    const session = planet.sessions.get(parts[1]) ?? fail(`unknown session ${parts[1]}`);
    const entry = session.entry;
    if (parts[2] === "profile") {
      const b = session.logbook.binding;
      if (body?.binding?.leaseEpoch !== b.leaseEpoch || body?.binding?.generation !== b.generation) fail("stale lease");
      session.profile = usableProfile(planet, body.profile, body.usePlanetCredential);
      return { data: {} };
    }
    if (parts[2] === "discard") {
      if (body?.confirmation !== entry.title || body?.epoch !== entry.epoch || body?.generation !== entry.generation) {
        fail("confirmation does not match");
      }
      planet.sessions.delete(entry.id);
      planet.reviews?.delete(entry.id);
      planet.jumps?.delete(entry.id);
      return { data: {} };
    }
  }
  return undefined;
}
