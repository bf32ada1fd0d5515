// @vitest-environment node
import { describe, expect, test, vi } from "vitest";
import { createStore } from "zustand/vanilla";
import { overviewSession } from "../../../test/unit/logbook-fixtures";
import { MemoryStorage } from "../../../test/unit/memory-storage";
import { planetOverview } from "../../../test/unit/overview-fixtures";
import type { PlanetOverview, Project } from "../../records/planet-records";
import { COMPOSER_STORAGE_KEY, ComposerStore } from "../../stores/composer-store";
import { ProjectsStore } from "../../stores/projects-store";
import { FOCUS_COMPOSER_EVENT } from "../../ui/composer-input";
import { ProjectsController, RUNTIME_TEXT, type ShellView } from "./projects-controller";

const WAIT = { timeout: 20_000 };

const project = (id: string, originPath: string, patch: Partial<Project> = {}): Project => ({
  id,
  name: originPath.split("/").pop()!,
  originPath,
  originPlanetId: "planet-a",
  defaultModel: null,
  ...patch,
});

const atlas = project("p-atlas", "/home/u/src/atlas", { defaultModel: { provider: "anthropic", model: "c-large" } });
const zeta = project("p-zeta", "/srv/zeta");

function setup(shellPatch: Partial<ShellView> = {}, overview: PlanetOverview | undefined = planetOverview({ projects: [atlas] })) {
  const shell = createStore<ShellView>()(() => ({ mode: "sessions", busy: false, overview, ...shellPatch }));
  const calls: string[] = [];
  let n = 0;
  const composer = new ComposerStore(new MemoryStorage(COMPOSER_STORAGE_KEY), { uuid: () => `draft-${++n}` });
  const projectsStore = new ProjectsStore(new MemoryStorage("p"));
  const api = {
    registerProject: vi.fn(async (originPath: string) => project(`p-new-${originPath.split("/").pop()}`, originPath)),
    updateProject: vi.fn(async (id: string, name: string) => ({ ...atlas, id, name })),
    directories: vi.fn(),
  };
  const dispatch = vi.fn();
  const controller = new ProjectsController({
    shell: {
      getState: () => shell.getState(),
      subscribe: (l) => shell.subscribe(l),
      setBusy: (busy) => shell.setState({ busy }),
      setActionError: (text) => calls.push(`error:${text}`),
      clearPendingReview: () => calls.push("clear-pending-review"),
      selectSession: (id) => {
        calls.push(`session:${id}`);
        shell.setState({ selectedSessionId: id, selectedDraftId: undefined });
      },
      selectDraft: (id) => {
        calls.push(`draft:${id}`);
        shell.setState({ selectedDraftId: id });
      },
      setProjectScope: (key) => shell.setState({ projectScope: key }),
      publishOverview: (o) => {
        calls.push("publish");
        shell.setState({ overview: o });
      },
    },
    composer,
    projects: projectsStore,
    api,
    openFolder: vi.fn(async () => null),
    nextFrame: (run) => run(),
    dispatch,
  });
  return { controller, shell, composer, projectsStore, api, calls, dispatch };
}

describe("registerProject", () => {
  test("without projects in the overview it fails with the runtime text", async () => {
    const { controller, api } = setup({}, planetOverview({ projects: undefined }));
    await expect(controller.registerProject("/x")).rejects.toThrow(RUNTIME_TEXT);
    expect(api.registerProject).not.toHaveBeenCalled();
  });

  test("a known folder is its project; a new one is posted and saved into the shown overview", async () => {
    const { controller, api, shell, calls } = setup();
    expect(await controller.registerProject(atlas.originPath)).toBe(atlas);
    const created = await controller.registerProject("/home/u/notes");
    expect(api.registerProject).toHaveBeenCalledTimes(1);
    expect(shell.getState().overview!.projects!.map((p) => p.id)).toEqual(["p-atlas", created.id]);
    expect(calls).toEqual(["publish"]);
  });

  test("saving a project locally replaces the one of its id in place", () => {
    const { controller, shell } = setup({}, planetOverview({ projects: [atlas, zeta] }));
    controller.saveProjectLocally({ ...atlas, name: "Renamed" });
    expect(shell.getState().overview!.projects!.map((p) => p.name)).toEqual(["Renamed", "zeta"]);
  });
});

describe("startNewSession", () => {
  const other = overviewSession({ id: "s-zeta", origin: "/srv/zeta", originPlanetId: "planet-b" });
  test.each<[string, Partial<ShellView>, PlanetOverview, string[], string | undefined]>([
    [
      "exactly one own project and no scope: the shown session's folder, no chooser",
      { selectedSessionId: overviewSession().id },
      planetOverview({ projects: [atlas] }),
      ["clear-pending-review", "draft:draft-1"],
      undefined,
    ],
    [
      "more than one own project: the chooser",
      {},
      planetOverview({ projects: [atlas, zeta] }),
      [],
      "new-session",
    ],
    [
      "the scope names an own project: its folder",
      { projectScope: "planet-a:/srv/zeta" },
      planetOverview({ projects: [atlas, zeta] }),
      ["clear-pending-review", "draft:draft-1"],
      undefined,
    ],
    [
      "no own project and a foreign session shown: the folder picker",
      { selectedSessionId: "s-zeta" },
      planetOverview({ sessions: [other], projects: [] }),
      ["clear-pending-review"],
      undefined,
    ],
  ])("%s", async (_, shellPatch, overview, expected, chooser) => {
    const { controller, calls } = setup(shellPatch, overview);
    controller.startNewSession(false);
    await vi.waitFor(() => expect(calls).toEqual(expected), WAIT);
    expect(controller.store.getState().chooser?.mode).toBe(chooser);
  });

  test("skipping the chooser with several projects opens the first own project's draft", async () => {
    const { controller, composer } = setup({}, planetOverview({ sessions: [], projects: [zeta, atlas] }));
    controller.startNewSession(true);
    await vi.waitFor(() => expect(Object.values(composer.getState().newSessions).map((d) => d.origin)).toEqual(["/srv/zeta"]), WAIT);
    expect(controller.store.getState().chooser).toBeUndefined();
  });

  test.each<[string, Partial<ShellView>, PlanetOverview]>([
    ["while busy", { busy: true }, planetOverview()],
    ["while a review is open", { review: {} }, planetOverview()],
    ["without saved projects", {}, planetOverview({ projects: undefined })],
  ])("does nothing %s", (_, patch, overview) => {
    const { controller, calls } = setup(patch, overview);
    controller.startNewSession(false);
    expect(calls).toEqual([]);
  });

  test("the draft takes the project's default model and id, and the composer is focused", async () => {
    const { controller, composer, dispatch, shell } = setup({ selectedSessionId: overviewSession().id });
    controller.startNewSession(false);
    await vi.waitFor(() => expect(shell.getState().selectedDraftId).toBe("draft-1"), WAIT);
    expect(composer.getState().newSessions["draft-1"]).toMatchObject({
      origin: atlas.originPath,
      projectId: atlas.id,
      profile: { provider: "anthropic", model: "c-large" },
    });
    expect(dispatch).toHaveBeenCalledWith(FOCUS_COMPOSER_EVENT);
  });
});

describe("moveDraftToProject", () => {
  const withDraft = (projectId: string | undefined) => {
    const s = setup({}, planetOverview({ projects: [atlas, zeta] }));
    const draft = s.composer.openNewSession("/srv/zeta", { provider: "openai", model: "m-small" }, projectId);
    return { ...s, draft };
  };
  test.each<[string, string | undefined, Project, string]>([
    ["from another project, a default model replaces the draft's", "p-zeta", atlas, "anthropic/c-large"],
    ["within the same project the draft's model stays", "p-atlas", atlas, "openai/m-small"],
    ["a project without a default keeps the draft's model", "p-atlas", zeta, "openai/m-small"],
  ])("%s", (_, from, to, model) => {
    const { controller, composer, draft } = withDraft(from);
    controller.moveDraftToProject(to, draft.id);
    const moved = composer.getState().newSessions[draft.id]!;
    expect(moved.origin).toBe(to.originPath);
    expect(moved.projectId).toBe(to.id);
    expect(`${moved.profile?.provider}/${moved.profile?.model}`).toBe(model);
  });

  test("keeps the scope only when it is the project's", () => {
    const { controller, draft, shell } = withDraft("p-zeta");
    shell.setState({ projectScope: "planet-a:/srv/zeta" });
    controller.moveDraftToProject(atlas, draft.id);
    expect(shell.getState().projectScope).toBeUndefined();
  });

  test("a failing move in the chooser shows its text in the chooser and clears busy", async () => {
    const { controller, api, shell, draft } = withDraft("p-zeta");
    api.registerProject.mockRejectedValueOnce(new Error("the planet refused the folder"));
    controller.openChooser("draft");
    await controller.chooseDraftProject({ key: "planet-a:/opt/x", origin: "/opt/x", originPlanetId: "planet-a", name: "x" }, draft.id);
    expect(controller.store.getState().chooser).toEqual({ mode: "draft", error: "the planet refused the folder" });
    expect(shell.getState().busy).toBe(false);
  });
});

describe("chooseProjectScope", () => {
  const s1 = overviewSession({ id: "s1", phase: "active" });
  const s2 = overviewSession({ id: "s2", phase: "active" });
  const s3 = overviewSession({ id: "s3", phase: "archived" });
  test.each<[string, string | undefined, string]>([
    ["the remembered session when listed", "s1", "session:s1"],
    ["else the last session that is not archived", undefined, "session:s2"],
    ["a remembered session that is gone does not count", "s-gone", "session:s2"],
  ])("selects %s", (_, remembered, expected) => {
    const { controller, projectsStore, calls, shell } = setup({}, planetOverview({ sessions: [s1, s2, s3], projects: [atlas] }));
    if (remembered) projectsStore.rememberSession({ ...s1, id: remembered });
    controller.chooseProjectScope("planet-a:/home/u/src/atlas");
    expect(calls).toEqual([expected]);
    expect(shell.getState().projectScope).toBe("planet-a:/home/u/src/atlas");
  });

  test("a project without sessions on this planet opens its draft", async () => {
    const { controller, calls } = setup({}, planetOverview({ sessions: [], projects: [zeta] }));
    controller.chooseProjectScope("planet-a:/srv/zeta");
    await vi.waitFor(() => expect(calls).toEqual(["clear-pending-review", "draft:draft-1"]), WAIT);
  });

  test("no scope lists all and selects nothing", () => {
    const { controller, calls, shell } = setup({ projectScope: "planet-a:/srv/zeta" });
    controller.chooseProjectScope(undefined);
    expect(shell.getState().projectScope).toBeUndefined();
    expect(calls).toEqual([]);
  });
});

describe("the folder picker", () => {
  test.each<[string, Partial<ShellView>, string]>([
    ["the shown session's folder on this planet", { selectedSessionId: overviewSession().id }, "/home/u/src/atlas"],
    ["the scoped project's folder first", { selectedSessionId: overviewSession().id, projectScope: "planet-a:/srv/zeta" }, "/srv/zeta"],
    ["home without anything shown", {}, "~"],
  ])("starts in %s", (_, patch, start) => {
    const { controller } = setup(patch, planetOverview({ projects: [atlas, zeta] }));
    controller.openChooser("switch");
    controller.openFolderPicker();
    expect(controller.store.getState()).toEqual({ folderPicker: { initialPath: start } });
  });

  test("a folder picked for a draft moves the draft; otherwise it opens a new draft", async () => {
    const { controller, composer, shell } = setup({}, planetOverview({ projects: [atlas] }));
    const draft = composer.openNewSession("", undefined);
    shell.setState({ selectedDraftId: draft.id });
    controller.openFolderPicker(true);
    expect(controller.store.getState().folderPicker).toEqual({ initialPath: "~", draftId: draft.id });
    await controller.pickFolder("/home/u/notes");
    expect(composer.getState().newSessions[draft.id]).toMatchObject({ origin: "/home/u/notes", projectId: "p-new-notes" });
    controller.closeFolderPicker();
    controller.openFolderPicker();
    await controller.pickFolder("/home/u/src/atlas");
    expect(Object.values(composer.getState().newSessions).map((d) => d.origin)).toEqual(["/home/u/notes", "/home/u/src/atlas"]);
  });
});
