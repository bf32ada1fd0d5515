// @vitest-environment node
import { describe, expect, test } from "vitest";
import type { Project } from "../records/planet-records";
import { MemoryStorage } from "../../test/unit/memory-storage";
import { PROJECTS_STORAGE_KEY, ProjectsStore, emptyProjectsData, loadProjectsData } from "./projects-store";

const project = (patch: Partial<Project> = {}): Project => ({
  id: "p1",
  name: "Atlas",
  originPath: "/home/u/src/atlas",
  originPlanetId: "planet-a",
  defaultModel: null,
  ...patch,
});

const storage = (initial?: unknown) => {
  const s = new MemoryStorage(PROJECTS_STORAGE_KEY);
  return initial === undefined ? s : s.put(initial);
};

describe("loading the projects store", () => {
  const empty = emptyProjectsData();
  const failing = {
    getItem(): string | null {
      throw new Error("local storage is unavailable");
    },
    setItem() {
      throw new Error("local storage is unavailable");
    },
  };
  test.each<[string, unknown]>([
    ["nothing stored", undefined],
    ["not JSON", "{projects"],
    ["an array", []],
    ["null", null],
    ["planetId missing", { projects: [] }],
    ["planetId null", { planetId: null, projects: [project()] }],
    ["planetId a number", { planetId: 7, projects: [] }],
    ["projects not an array", { planetId: "planet-a", projects: { p1: project() } }],
  ])("%s gives the empty store", (_, initial) => {
    expect(loadProjectsData(storage(initial))).toEqual(empty);
  });

  test("without local storage, or when reading fails, the store is empty", () => {
    expect(loadProjectsData(undefined)).toEqual(empty);
    expect(loadProjectsData(failing)).toEqual(empty);
    expect(new ProjectsStore(failing).getState()).toEqual(empty);
  });

  test("keeps only well-formed projects of the stored planet, and no key of any model", () => {
    const loaded = loadProjectsData(
      storage({
        planetId: "planet-a",
        projects: [
          project({ defaultModel: { provider: "openai", model: "m-large", apiKey: "sk-secret" } }),
          project({ id: "other-planet", originPlanetId: "planet-b" }),
          { ...project({ id: "no-name" }), name: 3 },
          { ...project({ id: "no-path" }), originPath: undefined },
          "a string",
          null,
          project({ id: "bad-model", defaultModel: { provider: "acme", model: "x" } as never }),
          { ...project({ id: "extra" }), token: "t" },
        ],
        lastSessions: { "planet-a:/a": "s1", "planet-a:/b": 4, __proto__: "s2" },
        lastProject: 9,
      }),
    );
    expect(loaded.planetId).toBe("planet-a");
    expect(loaded.projects.map((p) => p.id)).toEqual(["p1", "bad-model", "extra"]);
    expect(loaded.projects[0]!.defaultModel).toEqual({ provider: "openai", model: "m-large" });
    expect(loaded.projects[1]!.defaultModel).toBeNull();
    expect(loaded.projects[2]).not.toHaveProperty("token");
    expect(loaded.lastSessions).toEqual({ "planet-a:/a": "s1" });
    expect(loaded.lastProject).toBeNull();
    expect(JSON.stringify(loaded)).not.toContain("sk-secret");
  });

  test("a text lastProject and a '__proto__' key survive as plain values", () => {
    const loaded = loadProjectsData(
      storage(`{"planetId":"planet-a","projects":[],"lastSessions":{"__proto__":"s9"},"lastProject":"__proto__"}`),
    );
    expect(loaded.lastProject).toBe("__proto__");
    expect(Object.keys(loaded.lastSessions)).toEqual(["__proto__"]);
    expect(new ProjectsStore(storage(loaded)).rememberedSession()).toBe("s9");
  });
});

describe("ProjectsStore", () => {
  const session = (id: string, origin = "/home/u/src/atlas") => ({ id, origin, originPlanetId: "planet-a" });

  test("syncProjects writes only when the planet or the projects change", () => {
    const s = storage();
    const store = new ProjectsStore(s);
    store.syncProjects("planet-a", [project()]);
    expect(s.writes).toBe(1);
    store.syncProjects("planet-a", [project()]);
    expect(s.writes).toBe(1);
    store.syncProjects("planet-a", [project({ name: "Atlas 2" })]);
    expect(s.writes).toBe(2);
    expect(s.stored()).toEqual({ planetId: "planet-a", projects: [project({ name: "Atlas 2" })], lastSessions: {}, lastProject: null });
  });

  test("a key in a synced project is never written", () => {
    const s = storage();
    new ProjectsStore(s).syncProjects("planet-a", [project({ defaultModel: { provider: "anthropic", model: "c", apiKey: "sk-x" } })]);
    expect(s.values.get(PROJECTS_STORAGE_KEY)).not.toContain("sk-x");
    expect(s.stored().projects[0].defaultModel).toEqual({ provider: "anthropic", model: "c" });
  });

  test("another planet empties the remembered sessions", () => {
    const store = new ProjectsStore(storage());
    store.syncProjects("planet-a", [project()]);
    store.rememberSession(session("s1"));
    expect(store.rememberedSession()).toBe("s1");
    store.syncProjects("planet-a", []);
    expect(store.rememberedSession()).toBe("s1");
    store.syncProjects("planet-b", []);
    expect(store.getState()).toEqual({ planetId: "planet-b", projects: [], lastSessions: {}, lastProject: null });
  });

  test("rememberSession keeps the last session of each project and writes only on change", () => {
    const s = storage();
    const store = new ProjectsStore(s);
    store.rememberSession(session("s1"));
    store.rememberSession(session("s1"));
    expect(s.writes).toBe(1);
    store.rememberSession(session("s2", "/home/u/src/zeta"));
    store.rememberSession(session("s3"));
    expect(store.rememberedSession()).toBe("s3");
    expect(store.rememberedSession("planet-a:/home/u/src/zeta")).toBe("s2");
    expect(store.rememberedSession("planet-a:/nowhere")).toBeUndefined();
    expect(s.writes).toBe(3);
  });

  test("a failing write is ignored and the state still changes", () => {
    const s = storage();
    s.failWrites = true;
    const store = new ProjectsStore(s);
    store.rememberSession(session("s1"));
    expect(store.rememberedSession()).toBe("s1");
  });

  test("the store written is the store loaded", () => {
    const s = storage();
    const store = new ProjectsStore(s);
    store.syncProjects("planet-a", [project(), project({ id: "p2", originPath: "/srv/zeta" })]);
    store.rememberSession(session("s1"));
    expect(new ProjectsStore(s).getState()).toEqual(store.getState());
  });
});
