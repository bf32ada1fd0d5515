// @vitest-environment node
import { beforeEach, describe, expect, test, vi } from "vitest";
import { errorText } from "./error-text";
import { paths } from "./paths";
import { createPlanetApi, sessionActions } from "./planet-api";
import { planetRequestVia } from "./planet-request";

// The backend call the composition root would pass in.
const invoke = vi.fn();
const planetRequest = planetRequestVia(invoke);
const planetApi = createPlanetApi(planetRequest);

const S = "0f5c2a9e-3b1d-4c8e-9a7f-1e2d3c4b5a69";

beforeEach(() => {
  invoke.mockReset();
});

describe("paths", () => {
  test("the folder of a directory listing is percent-encoded; ids are inserted as they are", () => {
    expect(paths.directories("/home/u/my src/#1")).toBe("/directories?path=%2Fhome%2Fu%2Fmy%20src%2F%231");
    expect(paths.directories("~")).toBe("/directories?path=~");
    expect(paths.directories("a-_.!~*'()")).toBe("/directories?path=a-_.!~*'()");
    expect(paths.sessionState(S, 12)).toBe(`/sessions/${S}/state?after=12`);
    expect(paths.resolve(S, "rev-1")).toBe(`/sessions/${S}/reviews/rev-1/resolve`);
    expect(paths.revokeInvitation("inv-0a.b_c~d")).toBe("/invitations/inv-0a.b_c~d/revoke");
    expect(paths.project("prj-atlas")).toBe("/projects/prj-atlas");
    expect(paths.models("openai")).toBe("/models?provider=openai");
    expect(paths.cancelReview(S)).toBe(`/sessions/${S}/reviews/cancel`);
  });

  const unsafe: [string, () => string][] = [
    ["a session id that climbs", () => paths.input("../../peers")],
    ["a session id with a query", () => paths.input("x?y")],
    ["a session id in upper case", () => paths.input(S.toUpperCase())],
    ["a session id between braces", () => paths.input(`{${S}}`)],
    ["a review id that climbs", () => paths.review(S, "..")],
    ["a review id of one dot", () => paths.apply(S, ".")],
    ["a review id with a slash", () => paths.review(S, "a/b")],
    ["an invitation id with a query", () => paths.revokeInvitation("x?y")],
    ["a project id with a hash", () => paths.project("p#1")],
    ["an empty project id", () => paths.project("")],
    ["a provider with a query", () => paths.models("openai&x=1")],
    ["a fractional cursor", () => paths.sessionState(S, 1.5)],
    ["a negative cursor", () => paths.sessionState(S, -1)],
  ];
  test.each(unsafe)("refuses %s", (_name, build) => {
    expect(build).toThrow(/Verdanook refused an unsafe/);
  });

  test("an unsafe id fails the request without reaching the backend", async () => {
    await expect(planetApi.review(S, "../peers")).rejects.toThrow(/unsafe review id/);
    expect(() => sessionActions.jump("../x", "planet-b", "op")).toThrow(/unsafe session id/);
    expect(invoke).not.toHaveBeenCalled();
  });
});

describe("planetRequest", () => {
  test("a request without a body carries no body key", async () => {
    invoke.mockResolvedValue({});
    await planetRequest("POST", `/sessions/${S}/waypoints`);
    expect(invoke).toHaveBeenCalledWith("planet_request", { request: { method: "POST", path: `/sessions/${S}/waypoints` } });
    expect(Object.keys(invoke.mock.calls[0]![1].request)).toEqual(["method", "path"]);
  });

  test("the backend's error record comes through unchanged", async () => {
    const record = { code: "planet_request", message: "planet request failed: planet response has no data" };
    invoke.mockRejectedValue(record);
    await expect(planetRequest("GET", "/overview")).rejects.toBe(record);
  });

  test("bodies follow their rules: no empty network group, text only for a merged choice", async () => {
    invoke.mockResolvedValue({ id: S, origin: "/a", originPlanetId: "p", path: "x", ready: true, changes: [] });
    await planetApi.createSession({ id: S, projectId: "prj-1", networkGroup: "", profile: { provider: "openai", model: "m" } });
    expect(invoke.mock.calls[0]![1].request.body).toEqual({ id: S, projectId: "prj-1", profile: { provider: "openai", model: "m" } });
    invoke.mockResolvedValue({ id: "rev-1", origin: "/a", ready: false, changes: [] });
    await planetApi.resolveChange(S, "rev-1", "a.txt", "session", "ignored");
    expect(invoke.mock.calls[1]![1].request.body).toEqual({ path: "a.txt", choice: "session" });
    await planetApi.resolveChange(S, "rev-1", "a.txt", "merged", "edited");
    expect(invoke.mock.calls[2]![1].request.body).toEqual({ path: "a.txt", choice: "merged", text: "edited" });
  });
});

describe("answers are checked at the boundary", () => {
  const overview = () => ({
    self: { id: "planet-a", name: "Studio" },
    clientId: "desk",
    credentials: { openai: true },
    runtime: { ready: true, detail: "" },
    sessions: [{ id: S, title: "t", origin: "/a", originPlanetId: "planet-a", ownerId: "planet-a", ownerName: "Studio", epoch: 3, generation: "g", phase: "active", health: "healthy", unknownKey: { deep: 1 } }],
    planets: [{ id: "planet-a", name: "Studio", local: true, online: true, compatible: true, resources: { observedAt: 1765689600000 } }],
    extraKey: "ignored",
  });

  test("unknown keys are ignored", async () => {
    invoke.mockResolvedValue(overview());
    await expect(planetApi.overview()).resolves.toMatchObject({ clientId: "desk" });
  });

  const malformed: [string, (o: any) => void][] = [
    ["sessions null", (o) => (o.sessions = null)],
    ["a session without epoch", (o) => delete o.sessions[0].epoch],
    ["a fractional epoch", (o) => (o.sessions[0].epoch = 1.5)],
    ["projects as a text", (o) => (o.projects = "x")],
    ["a credential that is not a boolean", (o) => (o.credentials.openai = "yes")],
    ["planets missing", (o) => delete o.planets],
    ["observedAt as an object", (o) => (o.planets[0].resources.observedAt = {})],
    ["a session with reviewStarting as text", (o) => (o.sessions[0].reviewStarting = "yes")],
    ["a session id twice", (o) => o.sessions.push({ ...o.sessions[0], title: "Another" })],
    ["a planet id twice", (o) => o.planets.push({ ...o.planets[0] })],
  ];
  test.each(malformed)("an overview with %s is a failed request", async (_name, mutate) => {
    const o = overview();
    mutate(o);
    invoke.mockResolvedValue(o);
    const failure = await planetApi.overview().then(
      () => undefined,
      (e: unknown) => e,
    );
    expect(errorText(failure)).toMatch(/^The planet sent a malformed answer/);
  });

  test("a review whose changes are not a list is a failed request", async () => {
    invoke.mockResolvedValue({ id: "rev-1", origin: "/a", ready: false, changes: "x" });
    await expect(planetApi.review(S, "rev-1")).rejects.toThrow(/review.changes is not a list/);
  });

  test("a state answer's events are left to the merge, its state is checked", async () => {
    const view = { session: overview().sessions[0], state: null, after: 0, events: [{ nonsense: true }] };
    invoke.mockResolvedValue(view);
    await expect(planetApi.sessionState(S, 0)).resolves.toMatchObject({ events: [{ nonsense: true }] });
    invoke.mockResolvedValue({ ...view, state: { cursor: 1 } });
    await expect(planetApi.sessionState(S, 0)).rejects.toThrow(/session view.state.binding/);
    invoke.mockResolvedValue({ ...view, events: "x" });
    await expect(planetApi.sessionState(S, 0)).rejects.toThrow(/events is not a list/);
  });

  test("a directory listing at the root may omit its parent", async () => {
    invoke.mockResolvedValue({ path: "/", entries: [] });
    await expect(planetApi.directories("/")).resolves.toEqual({ path: "/", entries: [], parent: null });
  });
});
