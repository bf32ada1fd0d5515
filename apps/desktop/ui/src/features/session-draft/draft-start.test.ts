// @vitest-environment node
import { describe, expect, test, vi } from "vitest";
import { overviewSession } from "../../../test/unit/logbook-fixtures";
import { planetOverview } from "../../../test/unit/overview-fixtures";
import type { ModelProfile, PlanetOverview, Project } from "../../records/planet-records";
import type { NewSessionDraft } from "../../stores/composer-store";
import * as start from "./draft-start";

const DRAFT_ID = "6b1f7c2e-8d4a-4f3b-9e2c-1a0b9c8d7e6f";
const atlas: Project = { id: "prj-atlas", name: "atlas", originPath: "/home/u/src/atlas", originPlanetId: "planet-a", defaultModel: null };
const draft = (patch: Partial<NewSessionDraft> = {}): NewSessionDraft => ({
  id: DRAFT_ID,
  origin: "/home/u/src/atlas",
  networkGroup: "",
  profile: { provider: "openai", model: "m-large" },
  ...patch,
});
const overview = (patch: Partial<PlanetOverview> = {}) =>
  planetOverview({ credentials: { openai: true, anthropic: false }, projects: [atlas], ...patch });
const key = (provider: "openai" | "anthropic", apiKey = "sk-1"): start.DraftKey => ({ provider, model: "x", apiKey });

describe("canStart and the hint", () => {
  test.each<[string, PlanetOverview, NewSessionDraft, start.DraftKey | undefined, boolean, string]>([
    ["planet credential", overview(), draft(), undefined, true, "Your moon starts when you send the first message."],
    ["no projects (old planet)", overview({ projects: undefined }), draft(), undefined, false, "Choose a model to get started."],
    ["no profile", overview(), draft({ profile: undefined }), undefined, false, "Choose a model to get started."],
    ["no credential, no key", overview(), draft({ profile: { provider: "anthropic", model: "a" } }), undefined, false, "Choose a model to get started."],
    ["no credential, key of the provider", overview(), draft({ profile: { provider: "anthropic", model: "a" } }), key("anthropic"), true, "Your moon starts when you send the first message."],
    ["no credential, key of another provider", overview(), draft({ profile: { provider: "anthropic", model: "a" } }), key("openai"), false, "Choose a model to get started."],
    ["no credential, empty key", overview(), draft({ profile: { provider: "anthropic", model: "a" } }), key("anthropic", ""), false, "Choose a model to get started."],
    ["no folder", overview(), draft({ origin: "" }), undefined, true, "Choose a project to get started."],
  ])("%s", (_name, o, d, k, startable, hint) => {
    expect(start.canStart(o, d, k)).toBe(startable);
    expect(start.hint(d, start.canStart(o, d, k))).toBe(hint);
  });
});

test.each<[string, NewSessionDraft, string]>([
  ["the project by id", draft({ projectId: "prj-atlas", origin: "/elsewhere" }), "atlas"],
  ["the project by folder", draft(), "atlas"],
  ["the folder's last component", draft({ origin: "/home/u/src/borealis/" }), "borealis"],
  ["no folder", draft({ origin: "" }), "Choose project"],
  ["the root folder", draft({ origin: "/" }), "Choose project"],
])("project label: %s", (_name, d, label) => {
  expect(start.projectLabel(overview(), d)).toBe(label);
});

test.each<[string, start.DraftKey | undefined, ModelProfile, start.DraftKey | undefined]>([
  ["a typed key becomes the draft key", undefined, { provider: "anthropic", model: "a", apiKey: "sk-new" }, { provider: "anthropic", model: "a", apiKey: "sk-new" }],
  ["same provider without key keeps the old key", key("anthropic"), { provider: "anthropic", model: "b" }, key("anthropic")],
  ["another provider without key drops it", key("anthropic"), { provider: "openai", model: "m" }, undefined],
  ["a new key replaces the old one", key("anthropic"), { provider: "openai", model: "m", apiKey: "sk-2" }, { provider: "openai", model: "m", apiKey: "sk-2" }],
])("draft key after a choice: %s", (_name, old, chosen, expected) => {
  expect(start.keyAfterChoice(old, chosen)).toEqual(expected);
});

test("two sessions sharing a group offer it once, beside isolation and the current choice", () => {
  const group = "a1b2c3d4-0000-4000-8000-000000000000";
  const o = overview({
    sessions: [
      overviewSession({ id: "s1", networkGroup: group }),
      overviewSession({ id: "s2", networkGroup: group }),
      overviewSession({ id: "s3" }),
    ],
  });
  expect(start.groupOptions(o, "")).toEqual([
    { value: "", label: "Isolated from other moons" },
    { value: group, label: "Session group a1b2c3d4" },
  ]);
  expect(start.groupOptions(o, "ffffeeee-1").map((g) => g.label)).toEqual([
    "Isolated from other moons",
    "Session group a1b2c3d4",
    "Session group ffffeeee",
  ]);
});

describe("startSession", () => {
  function deps() {
    const calls: string[] = [];
    const d = {
      registerProject: vi.fn(async (originPath: string): Promise<Project> => {
        calls.push(`register ${originPath}`);
        return { ...atlas, id: "prj-new", originPath };
      }),
      createSession: vi.fn(async (body: { id: string }) => {
        calls.push("create");
        return { id: body.id, origin: "/x", originPlanetId: "planet-a" };
      }),
      saveProjectLocally: vi.fn(() => void calls.push("save")),
      queueInitial: vi.fn(() => void calls.push("queue")),
      dropKey: vi.fn(() => void calls.push("drop key")),
      created: vi.fn(async () => void calls.push("created")),
    };
    return { d, calls };
  }
  const profiled = (d: NewSessionDraft) => d as NewSessionDraft & { profile: ModelProfile };

  test("a folder that is not yet a project is registered first; the session gets the new project's id", async () => {
    const { d, calls } = deps();
    await start.startSession(d, overview(), profiled(draft({ origin: "/home/u/src/new" })), "Add tests", undefined);
    expect(calls).toEqual(["register /home/u/src/new", "save", "create", "queue", "drop key", "created"]);
    expect(d.createSession).toHaveBeenCalledWith({ id: DRAFT_ID, projectId: "prj-new", profile: { provider: "openai", model: "m-large" } });
    expect(d.queueInitial).toHaveBeenCalledWith(DRAFT_ID, "Add tests");
  });

  test("a known project is used as is; the group goes along when set, the key when its provider matches", async () => {
    const { d } = deps();
    const withKey = draft({ profile: { provider: "anthropic", model: "a" }, networkGroup: "g-1" });
    await start.startSession(d, overview(), profiled(withKey), "go", key("anthropic", "sk-typed"));
    expect(d.registerProject).not.toHaveBeenCalled();
    expect(d.createSession).toHaveBeenCalledWith({
      id: DRAFT_ID,
      projectId: "prj-atlas",
      networkGroup: "g-1",
      profile: { provider: "anthropic", model: "a", apiKey: "sk-typed" },
    });
    await start.startSession(d, overview(), profiled(draft()), "go", key("anthropic", "sk-typed"));
    expect(d.createSession).toHaveBeenLastCalledWith({ id: DRAFT_ID, projectId: "prj-atlas", profile: { provider: "openai", model: "m-large" } });
  });

  test("a failed creation rejects before the text is queued or the key dropped", async () => {
    const { d, calls } = deps();
    d.createSession.mockRejectedValueOnce(new Error("planet request failed: no credential"));
    await expect(start.startSession(d, overview(), profiled(draft()), "go", undefined)).rejects.toThrow("no credential");
    expect(calls).toEqual([]);
  });
});
