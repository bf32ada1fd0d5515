// @vitest-environment node
// The fake planet writes its logbooks with its own generator; the page must
// accept every answer it serves. A mismatch here is a fault in one of the
// two, found before a browser test would show it as "Reconnecting".
import fc from "fast-check";
import { expect, test } from "vitest";
// @ts-expect-error: plain JavaScript test helper
import { CLIENT_ID, handle, Planet, SESSION_IDS } from "../fake-planet/fake-planet-server.mjs";
import { checkModelList, checkOverview } from "../../src/records/planet-records";
import type { CachedView } from "../../src/records/logbook-types";
import { mergeSessionView } from "../../src/logbook/merge-session-view";
import { checkSessionView } from "../../src/records/session-view-shape";

type Action =
  | { kind: "poll" }
  | { kind: "input"; mode: "prompt" | "steer" | "followup"; n: number }
  | { kind: "jump"; fail: boolean }
  | { kind: "full" };

const action: fc.Arbitrary<Action> = fc.oneof(
  { weight: 6, arbitrary: fc.constant<Action>({ kind: "poll" }) },
  { weight: 3, arbitrary: fc.record({ kind: fc.constant("input" as const), mode: fc.constantFrom("prompt" as const, "steer" as const, "followup" as const), n: fc.integer({ min: 1, max: 4 }) }) },
  { weight: 1, arbitrary: fc.record({ kind: fc.constant("jump" as const), fail: fc.boolean() }) },
  { weight: 1, arbitrary: fc.constant<Action>({ kind: "full" }) },
);

test("property: every state answer of the fake planet merges into a synchronized view", () => {
  fc.assert(
    fc.property(fc.array(action, { maxLength: 60 }), (actions) => {
      const planet = new Planet();
      const options: { autoAdvance: boolean; failJumps?: boolean } = { autoAdvance: true };
      const id = SESSION_IDS.atlas;
      let view: CachedView | undefined;
      let operation = 0;
      for (const a of actions) {
        const overview = checkOverview(handle(planet, { method: "GET", path: "/overview", body: null }, options));
        const entry = overview.sessions.find((s) => s.id === id)!;
        if (a.kind === "input") {
          const b = view?.state?.binding;
          if (!b) continue;
          const body = { sessionId: id, leaseEpoch: b.leaseEpoch, generation: b.generation, clientId: CLIENT_ID, inputId: `in-${a.n}-${operation++}`, text: "go", mode: a.mode };
          try {
            handle(planet, { method: "POST", path: `/sessions/${id}/input`, body }, options);
          } catch {
            // refused by the planet (a turn runs, a jump runs): fine
          }
          continue;
        }
        if (a.kind === "jump") {
          options.failJumps = a.fail;
          const destination = entry.ownerId === "planet-a" ? "planet-b" : "planet-a";
          try {
            handle(planet, { method: "POST", path: `/sessions/${id}/jump`, body: { destination, operationId: `op-${operation++}` } }, options);
          } catch {
            // a jump already runs
          }
          continue;
        }
        const cursor = a.kind === "full" ? 10 ** 9 : (view?.state?.cursor ?? 0);
        const answer = checkSessionView(handle(planet, { method: "GET", path: `/sessions/${id}/state?after=${cursor}`, body: null }, options));
        const listed = checkOverview(handle(planet, { method: "GET", path: "/overview", body: null }, options)).sessions.find((s) => s.id === id);
        view = mergeSessionView(view, answer, listed);
        expect(view?.synchronized).toBe(true);
        expect(view?.state).toEqual(answer.state);
      }
    }),
    { numRuns: 150 },
  );
});

test("a scripted turn and jump end synchronized on the destination with the next lease", () => {
  const planet = new Planet();
  const options = { autoAdvance: true };
  const id = SESSION_IDS.atlas;
  let view: CachedView | undefined;
  const poll = () => {
    const answer = checkSessionView(handle(planet, { method: "GET", path: `/sessions/${id}/state?after=${view?.state?.cursor ?? 0}`, body: null }, options));
    const entry = checkOverview(handle(planet, { method: "GET", path: "/overview", body: null }, options)).sessions.find((s) => s.id === id);
    view = mergeSessionView(view, answer, entry);
    expect(view?.synchronized).toBe(true);
    return answer;
  };
  poll();
  const b = view!.state!.binding;
  handle(planet, { method: "POST", path: `/sessions/${id}/input`, body: { sessionId: id, leaseEpoch: b.leaseEpoch, generation: b.generation, clientId: CLIENT_ID, inputId: "in-1", text: "go", mode: "prompt" } }, options);
  for (let i = 0; i < 12; i++) poll();
  expect(view!.state!.turn).toBeNull();
  expect(view!.state!.accepted.map((a) => a.inputId)).toContain("in-1");
  handle(planet, { method: "POST", path: `/sessions/${id}/jump`, body: { destination: "planet-b", operationId: "op-1" } }, options);
  let last = poll();
  for (let i = 0; i < 6 && last.jump?.stage !== "complete"; i++) last = poll();
  expect(last.jump).toMatchObject({ stage: "complete", safeToDisconnect: true, destination: "Laptop", operationId: "op-1" });
  expect(view!.state!.binding).toMatchObject({ planetId: "planet-b", leaseEpoch: 4 });
  expect(view!.session).toMatchObject({ ownerId: "planet-b", ownerName: "Laptop", epoch: 4 });
});

test("session creation and discards keep the overview consistent, and a session needs a credential or a key", () => {
  const planet = new Planet();
  const options = { autoAdvance: true };
  const call = (method: string, path: string, body: unknown = null) => handle(planet, { method, path, body }, options);
  const refused = (method: string, path: string, body: unknown) => {
    try {
      call(method, path, body);
    } catch (failure) {
      return (failure as { message: string }).message;
    }
    return "answered";
  };
  const id = "6b1f7c2e-8d4a-4f3b-9e2c-1a0b9c8d7e6f";
  const listed = () => checkOverview(call("GET", "/overview")).sessions.find((s) => s.id === id);
  const create = (profile: unknown) => ({ id, projectId: "prj-atlas", profile });

  expect(refused("POST", "/sessions", create({ provider: "anthropic", model: "a-deep" }))).toBe("no credential for anthropic");
  expect(refused("POST", "/sessions", { ...create({ provider: "openai", model: "m-large" }), id: "../peers" })).toBe(
    "session id must be a canonical UUID",
  );
  expect(listed()).toBeUndefined();
  expect(call("POST", "/sessions", { ...create({ provider: "anthropic", model: "a-deep", apiKey: "sk" }), networkGroup: "g" })).toEqual({
    id,
    origin: "/home/u/src/atlas",
    originPlanetId: "planet-a",
  });
  expect(listed()).toMatchObject({ phase: "starting", networkGroup: "g", title: "atlas: new session" });
  // The key is never kept with the session.
  expect(JSON.stringify([...planet.sessions.values()].map((s: { profile: unknown }) => s.profile))).not.toContain("sk");

  const entry = listed()!;
  const lease = { epoch: entry.epoch, generation: entry.generation };
  expect(refused("POST", `/sessions/${id}/discard`, { confirmation: entry.title.toUpperCase(), ...lease })).toBe("confirmation does not match");
  expect(refused("POST", `/sessions/${id}/discard`, { confirmation: entry.title, epoch: entry.epoch + 1, generation: entry.generation })).toBe(
    "confirmation does not match",
  );
  expect(listed()).toBeDefined();
  expect(call("POST", `/sessions/${id}/discard`, { confirmation: entry.title, ...lease })).toEqual({});
  expect(listed()).toBeUndefined();
});

test.each([
  ["openrouter", "router/m-large"],
  ["openai", "m-large"],
  ["anthropic", "a-deep"],
])("the %s model list", (provider, first) => {
  const list = checkModelList(handle(new Planet(), { method: "GET", path: `/models?provider=${provider}`, body: null }, {}));
  expect(list[0]!.id).toBe(first);
});
