// @vitest-environment node
import { describe, expect, test, vi } from "vitest";
import { overviewSession } from "../../../test/unit/logbook-fixtures";
import { shellCommands, type ShellCommandActions, type ShellCommandState } from "./shell-commands";

const base: ShellCommandState = {
  mac: false,
  hasOverview: true,
  projectsSupported: true,
  free: true,
  reviewOpen: false,
  mode: "sessions",
  drafts: [],
  sessions: [],
  draftSelected: false,
  folderPickerOpen: false,
  shownProjectLocal: false,
  composerTarget: false,
  canAct: false,
  canReview: false,
};

const actions = (): ShellCommandActions => ({
  selectDraft: vi.fn(),
  selectSession: vi.fn(),
  startNewSession: vi.fn(),
  deleteDraft: vi.fn(),
  openFolderPicker: vi.fn(),
  chooseProject: vi.fn(),
  projectSettings: vi.fn(),
  focusComposer: vi.fn(),
  switchMode: vi.fn(),
  openJumpMenu: vi.fn(),
  startReview: vi.fn(),
});

const ids = (patch: Partial<ShellCommandState>) => shellCommands({ ...base, ...patch }, actions()).map((c) => c.id);

describe("the shell's commands", () => {
  test.each<[string, Partial<ShellCommandState>, string[]]>([
    ["free, with saved projects", {}, ["new-session", "add-folder", "choose-project", "constellation"]],
    ["without saved projects", { projectsSupported: false }, ["choose-project", "constellation"]],
    ["without an overview", { hasOverview: false }, ["constellation"]],
    ["busy: only what does not navigate", { free: false, composerTarget: true }, ["focus-composer"]],
    ["a review open", { free: false, reviewOpen: true, composerTarget: true }, []],
    ["folder picker open", { folderPickerOpen: true }, ["new-session", "choose-project", "constellation"]],
    [
      "a draft selected on a local project, acting and reviewing allowed",
      { draftSelected: true, shownProjectLocal: true, composerTarget: true, canAct: true, canReview: true },
      ["new-session", "delete-draft", "add-folder", "choose-project", "project-settings", "focus-composer", "constellation", "jump", "review"],
    ],
    ["constellation mode", { mode: "constellation", draftSelected: true, composerTarget: true }, ["new-session", "add-folder", "choose-project", "constellation"]],
  ])("%s", (_, patch, expected) => expect(ids(patch)).toEqual(expected));

  test("drafts and sessions lead, in the Sessions group, with their details", () => {
    const session = overviewSession({ id: "s1", title: "Atlas: add tests", origin: "/home/u/src/atlas", ownerName: "Studio", phase: "active" });
    const commands = shellCommands(
      { ...base, drafts: [{ id: "d1", origin: "" }, { id: "d2", origin: "/srv/zeta" }], sessions: [session] },
      actions(),
    );
    expect(commands.slice(0, 3).map((c) => [c.id, c.label, c.detail, c.group])).toEqual([
      ["draft:d1", "New session", "Choose project · Draft", "Sessions"],
      ["draft:d2", "New session", "/srv/zeta · Draft", "Sessions"],
      ["s1", "Atlas: add tests", "/home/u/src/atlas · Studio · active", "Sessions"],
    ]);
  });

  test("labels and shortcuts follow the mode and the platform", () => {
    const find = (patch: Partial<ShellCommandState>, id: string) =>
      shellCommands({ ...base, composerTarget: true, ...patch }, actions()).find((c) => c.id === id);
    expect(find({}, "constellation")?.label).toBe("Open constellation");
    expect(find({ mode: "constellation" }, "constellation")?.label).toBe("Back to sessions");
    expect([find({}, "new-session")?.shortcut, find({}, "focus-composer")?.shortcut]).toEqual(["Ctrl N", "Ctrl Shift L"]);
    expect([find({ mac: true }, "new-session")?.shortcut, find({ mac: true }, "focus-composer")?.shortcut]).toEqual(["⌘ N", "⇧ ⌘ L"]);
  });

  test("switching modes goes to the other mode", () => {
    const act = actions();
    shellCommands({ ...base, mode: "constellation" }, act).find((c) => c.id === "constellation")!.run();
    expect(act.switchMode).toHaveBeenCalledWith("sessions");
  });
});
