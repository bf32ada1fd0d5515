// A fake planet service for tests and demos, on 127.0.0.1 only.
//
// The planet client (fake-planet-cli.mjs) posts each request it reads on
// its standard input to POST /rpc and prints back what this server says:
// {stdout, stderr, exitCode}. So a test can make the client print garbage,
// nothing, an answer without data, or exit with an error status.
//
// Control endpoints (for tests):
//   POST /__control/scenario {name: "default" | "legacy" | "phases" | "constellation"}   reset the state
//   POST /__control/fault {method?, pathRegex, kind, message?, ms?, times?}
//        kind: error | exit | garbage | nodata | delay | hang | tamper
//   POST /__control/clear-faults
//   POST /__control/advance {sessionId, steps}
//   POST /__control/auto-advance {enabled}
//   POST /__control/options {credentials?: {provider: bool}, ...}  credentials until the next scenario
//   POST /__control/release                                   end every hang
//   GET  /__control/log   [{t0, t1, method, path, body}] with apiKey redacted
//   POST /__control/clear-log
//   POST /__control/review-folders {sessionId, baseline, origin, workspace}
//        the session's reviews run the real workspace tool on these folders
//        (reviews.mjs); its overview origin becomes `origin`
//   POST /__control/review-plan {sessionId, files, conflictEvery?, lineLength?}
//        the session's reviews answer a generated plan of that size
//        (generatedReviewPlan in reviews.mjs) until the next scenario
//
// Every successful answer carries non-null data ({} for the requests whose
// answer the interface ignores).

import http from "node:http";
import { randomUUID } from "node:crypto";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { readBody } from "../support/read-body.mjs";
import { constellationScenario, routeConstellation } from "./constellation.mjs";
import { FakeLogbook } from "./logbook-generator.mjs";
import { handleSessionRequest } from "./session-requests.mjs";
import { generatedReviewPlan, makeDemoFolders, routeWorkspaceReview, WORKSPACE_TOOL, WorkspaceReviews } from "./reviews.mjs";

const HANG_LIMIT_MS = 60_000;
const BODY_LIMIT = 64 * 1024 * 1024;

export const SELF = { id: "planet-a", name: "Studio" };
export const CLIENT_ID = "desk-7f3";
export const SESSION_IDS = {
  atlas: "0f5c2a9e-3b1d-4c8e-9a7f-1e2d3c4b5a69",
  archived: "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d",
  remote: "9e8d7c6b-5a49-4382-b716-a5f4e3d2c1b0",
  // The "phases" scenario adds one session in each of the other phases.
  starting: "2b3c4d5e-6f70-4182-93a4-b5c6d7e8f901",
  faulted: "3c4d5e6f-7081-4293-a4b5-c6d7e8f90a12",
  discarding: "4d5e6f70-8192-43a4-b5c6-d7e8f90a1b23",
};

const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

function redact(value) {
  if (Array.isArray(value)) return value.map(redact);
  if (value && typeof value === "object") {
    const out = {};
    for (const [key, item] of Object.entries(value)) out[key] = key === "apiKey" ? "[redacted]" : redact(item);
    return out;
  }
  return value;
}

function reviewFixture(origin) {
  return {
    id: "rev-1",
    origin,
    ready: false,
    changes: [
      { path: "README.md", kind: "modified", originText: "# Atlas\n", sessionText: "# Atlas\n\nTested.\n", mergedText: "# Atlas\n\nTested.\n" },
      { path: "src/new.ts", kind: "added", sessionText: "export const x = 1;\n", mergedText: "export const x = 1;\n" },
      { path: "old.txt", kind: "deleted", originText: "old\n" },
      {
        path: "src/app.ts",
        kind: "conflict",
        conflictKind: "text",
        originText: "a\norigin\n",
        sessionText: "a\nsession\n",
        mergedText: "a\n<<<<<<< Current origin\norigin\n||||||| Baseline\nbase\n=======\nsession\n>>>>>>> Session workspace\n",
      },
      { path: "logo.png", kind: "conflict", conflictKind: "binary" },
    ],
  };
}

export class Planet {
  constructor(scenario = "default") {
    this.scenario = scenario;
    this.selfId = SELF.id;
    this.clientId = CLIENT_ID;
    this.credentials = { openrouter: false, openai: true, anthropic: false };
    this.planets = [
      { id: "planet-a", name: "Studio", local: true, online: true, compatible: true, resources: {
        admission: { memoryBytes: 17179869184, diskBytes: 214748364800, canStartZuzi: true },
        cpu: { logical: 10, load: [1.42, 1.1, 0.9] },
        reservations: { moons: 2, pendingMoons: 1 },
      }, inventory: [
        { sessionId: SESSION_IDS.atlas, title: "Atlas: add tests", phase: "active", state: "running", health: "healthy" },
      ] },
      { id: "planet-b", name: "Laptop", local: false, online: true, compatible: true, resources: {
        admission: { memoryBytes: 8589934592, diskBytes: 107374182400, canStartZuzi: true },
        cpu: { logical: 8, load: [0.5, 0.4, 0.3] },
        reservations: { moons: 1, pendingMoons: 0 },
      }, inventory: [
        { sessionId: SESSION_IDS.remote, title: "Borealis: docs", phase: "active", state: "running", health: "healthy" },
      ] },
    ];
    this.projects = [
      { id: "prj-atlas", name: "atlas", originPath: "/home/u/src/atlas", originPlanetId: "planet-a", defaultModel: null },
    ];
    this.sessions = new Map();
    this.reviews = new Map();
    this.generatedReviews = new Map();
    this.jumps = new Map();
    this.addSession({ id: SESSION_IDS.atlas, title: "Atlas: add tests", origin: "/home/u/src/atlas", ownerId: "planet-a", dockId: CLIENT_ID, history: 1 });
    this.addSession({ id: SESSION_IDS.archived, title: "Atlas: old refactor", origin: "/home/u/src/atlas", ownerId: "planet-a", dockId: CLIENT_ID, phase: "archived", history: 1 });
    this.addSession({ id: SESSION_IDS.remote, title: "Borealis: docs", origin: "/home/u/src/borealis", ownerId: "planet-b", originPlanetId: "planet-b", dockId: "desk-other", history: 0 });
    if (scenario === "phases") {
      this.addSession({ id: SESSION_IDS.starting, title: "Cirrus: bootstrap", origin: "/home/u/src/cirrus", ownerId: "planet-a", dockId: CLIENT_ID, phase: "starting" });
      this.addSession({ id: SESSION_IDS.faulted, title: "Dune: flaky build", origin: "/home/u/src/dune", ownerId: "planet-a", dockId: CLIENT_ID, phase: "faulted", health: "unhealthy", history: 1 });
      this.addSession({ id: SESSION_IDS.discarding, title: "Ember: cleanup", origin: "/home/u/src/ember", ownerId: "planet-b", dockId: CLIENT_ID, phase: "discarding", health: "unknown", history: 1 });
    }
    if (scenario === "constellation") constellationScenario(this, SESSION_IDS);
  }

  planetName(id) {
    return this.planets.find((p) => p.id === id)?.name ?? id;
  }

  addSession({ id, title, origin, ownerId, originPlanetId = "planet-a", dockId, phase = "active", health = "healthy", history = 0, projectId }) {
    const entry = {
      id,
      title,
      origin,
      originPlanetId,
      ownerId,
      ownerName: this.planetName(ownerId),
      epoch: 3,
      generation: "gen-3",
      phase,
      health,
    };
    const logbook = new FakeLogbook({ sessionId: id, planetId: ownerId, leaseEpoch: 3, generation: "gen-3", dockId });
    if (phase !== "starting") logbook.activate();
    for (let i = 0; i < history; i++) {
      logbook.accept({ sessionId: id, leaseEpoch: 3, generation: "gen-3", clientId: dockId, inputId: randomUUID(), text: "Add tests for the parser", mode: "prompt" });
      logbook.settle();
    }
    this.sessions.set(id, { entry, logbook, profile: { provider: "openai", model: "m-large" }, projectId, startSteps: 2 });
  }

  overview() {
    const sessions = [...this.sessions.values()].map((s) => clone(s.entry));
    // An online planet reports its resources as of this answer; an offline
    // one's last report keeps its time.
    const planets = clone(this.planets);
    const now = new Date().toISOString();
    for (const planet of planets) {
      if (planet.online && planet.resources) planet.resources.observedAt = now;
    }
    const overview = {
      self: SELF,
      clientId: CLIENT_ID,
      credentials: clone(this.credentials),
      runtime: { ready: true, detail: "" },
      sessions,
      planets,
    };
    if (this.scenario !== "legacy") overview.projects = clone(this.projects);
    return overview;
  }

  /** One step of the session's own life: start-up, jump stages, then its logbook. */
  advance(session, steps = 1) {
    for (let i = 0; i < steps; i++) {
      const entry = session.entry;
      if (entry.phase === "starting") {
        if (--session.startSteps <= 0) {
          entry.phase = "active";
          session.logbook.activate();
        }
        continue;
      }
      const jump = this.jumps.get(entry.id);
      if (jump && jump.stage !== "complete" && jump.stage !== "failed") {
        const s = session.logbook.state;
        if (!s.jump) {
          session.logbook.requestJump(jump.operationId, jump.destinationId);
          jump.stage = "pausing";
          jump.detail = "Pausing the runtime…";
          continue;
        }
        if (!s.paused || s.inFlight) {
          session.logbook.step();
          continue;
        }
        if (jump.fail) {
          session.logbook.cancelJump();
          jump.stage = "failed";
          jump.detail = "The destination refused the session.";
          continue;
        }
        const generation = `gen-${entry.epoch + 1}-${jump.destinationId}`;
        session.logbook.activateOn(jump.destinationId, generation);
        entry.ownerId = jump.destinationId;
        entry.ownerName = this.planetName(jump.destinationId);
        entry.epoch += 1;
        entry.generation = generation;
        jump.stage = "complete";
        jump.safeToDisconnect = true;
        jump.detail = "Jump complete.";
        continue;
      }
      session.logbook.step();
    }
  }

  sessionView(session, after) {
    const view = { session: clone(session.entry) };
    if (session.error) view.session.error = session.error;
    const logbook = session.logbook;
    if (!logbook.state) {
      view.state = null;
    } else if (Number.isSafeInteger(after) && after >= 0 && after <= logbook.cursor) {
      view.after = after;
      view.events = clone(logbook.records.slice(after));
      view.state = logbook.snapshot();
    } else {
      view.state = logbook.snapshot();
    }
    view.profile = clone(session.profile);
    const jump = this.jumps.get(session.entry.id);
    if (jump) {
      view.jump = {
        stage: jump.stage,
        safeToDisconnect: jump.safeToDisconnect,
        detail: jump.detail,
        destination: this.planetName(jump.destinationId),
        operationId: jump.operationId,
      };
    }
    return view;
  }
}

/** Routes one planet request; returns data or throws {message}. */
export function handle(planet, request, options) {
  const { method, path, body } = request;
  const url = new URL(path, "http://planet.invalid");
  const parts = url.pathname.split("/").filter(Boolean);
  const fail = (message) => {
    throw { message };
  };
  const sessionOf = (id) => planet.sessions.get(id) ?? fail(`unknown session ${id}`);

  if (method === "GET" && url.pathname === "/overview") return planet.overview();
  const constellation = routeConstellation(planet, { method, url, parts, body }, options);
  if (constellation !== undefined) return constellation;
  const sessionAnswer = handleSessionRequest(planet, request);
  if (sessionAnswer) return sessionAnswer.data;
  if (method === "GET" && url.pathname === "/directories") {
    let folder = url.searchParams.get("path") ?? "~";
    if (folder === "~") folder = "/home/u";
    const parent = folder === "/" ? null : folder.replace(/\/[^/]*$/, "") || "/";
    const base = folder === "/" ? "" : folder;
    return { path: folder, parent, entries: [{ name: "src", path: `${base}/src` }, { name: "notes", path: `${base}/notes` }] };
  }
  if (method === "POST" && url.pathname === "/projects") {
    const originPath = body?.originPath;
    if (typeof originPath !== "string" || !originPath.startsWith("/")) fail("originPath must be absolute");
    let project = planet.projects.find((p) => p.originPath === originPath);
    if (!project) {
      project = { id: `prj-${randomUUID().slice(0, 8)}`, name: originPath.split("/").filter(Boolean).at(-1) ?? "/", originPath, originPlanetId: SELF.id, defaultModel: null };
      planet.projects.push(project);
    }
    return clone(project);
  }
  if (method === "POST" && parts[0] === "projects" && parts.length === 2) {
    const project = planet.projects.find((p) => p.id === parts[1]) ?? fail("unknown project");
    project.name = body.name;
    project.defaultModel = body.defaultModel ? { provider: body.defaultModel.provider, model: body.defaultModel.model } : null;
    return clone(project);
  }

  if (parts[0] === "sessions" && parts.length >= 3) {
    const session = sessionOf(parts[1]);
    const entry = session.entry;
    const rest = parts.slice(2).join("/");
    if (method === "GET" && rest === "state") {
      if (options.autoAdvance) planet.advance(session, 1);
      const after = Number(url.searchParams.get("after"));
      return planet.sessionView(session, after);
    }
    if (method === "POST" && rest === "input") {
      const b = session.logbook.binding;
      if (body.sessionId !== entry.id || body.leaseEpoch !== b.leaseEpoch || body.generation !== b.generation || body.clientId !== b.dockId) {
        fail("stale lease");
      }
      const state = session.logbook.state;
      if (state.jump || state.paused) fail("the session is jumping");
      if (state.turn && body.mode === "prompt") fail("a turn is running");
      if (!state.turn && state.followups.length > 0 && body.mode === "steer") fail("no turn to steer");
      session.logbook.accept({ ...body });
      return {};
    }
    if (method === "POST" && rest === "jump") {
      const known = planet.jumps.get(entry.id);
      if (known && known.operationId === body.operationId) return {};
      if (known && known.stage !== "complete" && known.stage !== "failed") fail("a jump is already running");
      if (!planet.planets.some((p) => p.id === body.destination)) fail("unknown destination");
      planet.jumps.set(entry.id, {
        operationId: body.operationId,
        destinationId: body.destination,
        stage: "requested",
        safeToDisconnect: false,
        detail: "Requesting the jump…",
        fail: options.failJumps === true,
      });
      return {};
    }
    if (method === "POST" && rest === "waypoints") return {};
    const routed = routeWorkspaceReview(planet.workspaceReviews, entry, method, parts, body, options);
    if (routed !== undefined) return routed;
    if (method === "POST" && rest === "reviews") {
      const generated = planet.generatedReviews.get(entry.id);
      const plan = generated ? generatedReviewPlan(entry.origin, generated) : reviewFixture(entry.origin);
      planet.reviews.set(entry.id, plan);
      entry.reviewId = plan.id;
      return clone(plan);
    }
    if (method === "POST" && rest === "reviews/cancel") {
      const plan = planet.reviews.get(entry.id);
      if (plan?.receipt && options.refuseCancelAfterApply) fail("the review was applied");
      planet.reviews.delete(entry.id);
      delete entry.reviewId;
      return {};
    }
    if (parts[2] === "reviews" && parts.length >= 4) {
      const plan = planet.reviews.get(entry.id);
      if (!plan || plan.id !== parts[3]) fail("unknown review");
      const action = parts[4];
      if (method === "GET" && action === undefined) return clone(plan);
      if (method === "POST" && action === "resolve") {
        const change = plan.changes.find((c) => c.path === body.path) ?? fail("unknown path");
        change.resolution = body.choice;
        if (body.choice === "merged") change.mergedText = body.text;
        else if (body.choice === "session") change.mergedText = change.sessionText;
        else change.mergedText = change.originText;
        plan.ready = plan.changes.every((c) => c.kind !== "conflict" || c.resolution);
        return clone(plan);
      }
      if (method === "POST" && action === "apply") {
        if (!plan.ready) fail("the review has open conflicts");
        plan.receipt = { backup: `/home/u/src/.verdanook-origin-backup-${entry.id}` };
        entry.phase = "archived";
        return { backup: plan.receipt.backup };
      }
    }
  }
  fail(`no route for ${method} ${url.pathname}`);
}

function tamper(data) {
  if (data && typeof data === "object" && data.state) {
    data.state = clone(data.state);
    data.state.paused = !data.state.paused;
  }
  return data;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Starts the fake planet; resolves with {url, close, planet}. */
export function startFakePlanet({ port = 0, scenario = "default", workspaceTool } = {}) {
  const reviews = new WorkspaceReviews(workspaceTool ? { tool: workspaceTool } : {});
  const newPlanet = (name) => {
    const made = new Planet(name);
    made.workspaceReviews = reviews;
    reviews.folders.clear();
    reviews.reviews.clear();
    return made;
  };
  let planet = newPlanet(scenario);
  let faults = [];
  let log = [];
  let releases = [];
  const options = { autoAdvance: true };
  const epoch = Date.now();
  const now = () => Date.now() - epoch;

  const takeFault = (method, path) => {
    for (const fault of faults) {
      if (fault.method && fault.method !== method) continue;
      if (!new RegExp(fault.pathRegex ?? ".*").test(path)) continue;
      if (fault.times !== undefined) {
        if (fault.times <= 0) continue;
        fault.times--;
      }
      return fault;
    }
    return undefined;
  };

  const rpc = async (raw) => {
    const t0 = now();
    let request;
    try {
      request = JSON.parse(raw);
    } catch {
      return { stdout: JSON.stringify({ ok: false, error: { message: "unreadable request" } }), stderr: "", exitCode: 1 };
    }
    const entry = { t0, t1: undefined, method: request.method, path: request.path, body: redact(request.body ?? null) };
    log.push(entry);
    const fault = takeFault(request.method, request.path);
    const answer = (out) => {
      entry.t1 = now();
      return out;
    };
    if (fault?.kind === "delay") await sleep(Math.min(fault.ms ?? 1000, HANG_LIMIT_MS));
    if (fault?.kind === "hang") {
      // Held until released, and never longer than the limit.
      await new Promise((resolve) => {
        const limit = setTimeout(resolve, HANG_LIMIT_MS);
        releases.push(() => {
          clearTimeout(limit);
          resolve();
        });
      });
    }
    if (fault?.kind === "error") {
      return answer({ stdout: JSON.stringify({ ok: false, error: { message: fault.message ?? "planet refused" } }), stderr: "fake fault", exitCode: 1 });
    }
    if (fault?.kind === "garbage") return answer({ stdout: "<<not json>>", stderr: "", exitCode: 0 });
    if (fault?.kind === "nodata") return answer({ stdout: JSON.stringify({ ok: true, data: null }), stderr: "", exitCode: 0 });
    let data;
    try {
      data = await handle(planet, request, options);
    } catch (failure) {
      const message = failure && typeof failure.message === "string" ? failure.message : String(failure);
      return answer({ stdout: JSON.stringify({ ok: false, error: { message } }), stderr: "", exitCode: 1 });
    }
    if (fault?.kind === "tamper") data = tamper(data);
    const stdout = JSON.stringify({ ok: true, data });
    return answer({ stdout, stderr: "", exitCode: fault?.kind === "exit" ? 1 : 0 });
  };

  const control = async (name, body) => {
    switch (name) {
      case "scenario":
        planet = newPlanet(body.name ?? "default");
        faults = [];
        return { ok: true };
      case "fault":
        faults.push({ ...body });
        return { ok: true };
      case "clear-faults":
        faults = [];
        return { ok: true };
      case "advance": {
        const session = planet.sessions.get(body.sessionId);
        if (!session) return { ok: false };
        planet.advance(session, Math.min(body.steps ?? 1, 1000));
        return { ok: true, cursor: session.logbook.cursor };
      }
      case "auto-advance":
        options.autoAdvance = body.enabled !== false;
        return { ok: true };
      case "options":
        if (body.credentials && typeof body.credentials === "object") planet.credentials = { ...planet.credentials, ...body.credentials };
        Object.assign(options, body);
        return { ok: true };
      case "release":
        for (const release of releases) release();
        releases = [];
        return { ok: true };
      case "log":
        return log;
      case "clear-log":
        log = [];
        return { ok: true };
      case "review-folders": {
        const session = planet.sessions.get(body.sessionId);
        if (!session) return { ok: false, error: "unknown session" };
        if (reviews.unavailable) return { ok: false, error: `the workspace tool: ${reviews.unavailable}` };
        try {
          reviews.register(body.sessionId, body);
        } catch (failure) {
          return { ok: false, error: failure.message };
        }
        session.entry.origin = body.origin;
        delete session.entry.reviewId;
        return { ok: true };
      }
      case "review-plan": {
        const session = planet.sessions.get(body.sessionId);
        if (!session) return { ok: false, error: "unknown session" };
        const { files, conflictEvery, lineLength } = body;
        planet.generatedReviews.set(body.sessionId, { files, conflictEvery, lineLength });
        delete session.entry.reviewId;
        return { ok: true };
      }
      default:
        return undefined;
    }
  };

  const server = http.createServer(async (req, res) => {
    const send = (status, value) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(value));
    };
    try {
      const raw = await readBody(req, BODY_LIMIT);
      if (req.method === "POST" && req.url === "/rpc") return send(200, await rpc(raw));
      const match = /^\/__control\/([a-z-]+)$/.exec(req.url ?? "");
      if (match) {
        const result = await control(match[1], raw ? JSON.parse(raw) : {});
        if (result !== undefined) return send(200, result);
      }
      send(404, { error: "not found" });
    } catch (error) {
      send(500, { error: String(error) });
    }
  });

  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => {
      const { port: bound } = server.address();
      resolve({
        url: `http://127.0.0.1:${bound}`,
        get planet() {
          return planet;
        },
        reviews,
        close: () =>
          new Promise((done) => {
            for (const release of releases) release();
            server.closeAllConnections?.();
            server.close(() => reviews.close().then(done, done));
          }),
      });
    });
  });
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  const port = Number(process.env.FAKE_PLANET_PORT ?? 0);
  // Started by hand or by ./run, which builds the default preset's tree and
  // names none: the workspace tool is that tree's unless one is named.
  const checkout = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../../..");
  const workspaceTool = WORKSPACE_TOOL ?? path.join(checkout, "build/default/workspace/verdanook-workspace");
  const fake = await startFakePlanet({ port, scenario: process.env.FAKE_PLANET_SCENARIO ?? "default", workspaceTool });
  // For a walk by hand: the first session reviews real folders when the
  // workspace tool is built (one clean change, one conflict, one new file).
  let demo;
  if (!fake.reviews.unavailable) {
    demo = await mkdtemp(path.join(os.tmpdir(), "verdanook-demo-review-"));
    const folders = await makeDemoFolders(demo);
    fake.reviews.register(SESSION_IDS.atlas, folders);
    // The atlas project is that folder now, for its sessions and its settings alike.
    for (const id of [SESSION_IDS.atlas, SESSION_IDS.archived]) fake.planet.sessions.get(id).entry.origin = folders.origin;
    for (const project of fake.planet.projects) {
      if (project.id === "prj-atlas") project.originPath = folders.origin;
    }
  }
  process.stdout.write(`FAKE_PLANET_URL=${fake.url}\n`);
  if (demo) process.stderr.write(`fake planet: the session "Atlas: add tests" reviews the folders in ${demo}\n`);
  const stop = () =>
    fake
      .close()
      .then(() => (demo ? rm(demo, { recursive: true, force: true }) : undefined))
      .then(() => process.exit(0));
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
}
