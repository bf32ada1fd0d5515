// @vitest-environment node
import { describe, expect, test } from "vitest";
import type { Project } from "../records/planet-records";
import { overviewSession } from "../../test/unit/logbook-fixtures";
import { planetOverview } from "../../test/unit/overview-fixtures";
import { folderName, ownProjectEntries, projectEntries } from "./project-entries";

const project = (id: string, originPath: string, name: string, originPlanetId = "planet-a"): Project => ({
  id,
  name,
  originPath,
  originPlanetId,
  defaultModel: null,
});

const summary = (entries: ReturnType<typeof projectEntries>) =>
  entries.map((e) => `${e.key}=${e.name}${e.project ? `#${e.project.id}` : ""}`);

describe("folderName", () => {
  test.each([
    ["/home/u/src/atlas", "atlas"],
    ["/home/u/src/atlas/", "atlas"],
    ["/", "/"],
    ["", ""],
    ["~", "~"],
    ["relative/dir", "dir"],
  ])("%j is named %j", (origin, name) => expect(folderName(origin)).toBe(name));
});

describe("projectEntries", () => {
  const atlas = overviewSession({ id: "s1", origin: "/home/u/src/atlas" });
  const zeta = overviewSession({ id: "s2", origin: "/srv/zeta", originPlanetId: "planet-b" });
  const atlasProject = project("p1", "/home/u/src/atlas", "Atlas app");

  test.each<[string, Parameters<typeof projectEntries>, string[]]>([
    [
      "sessions, then folders and drafts, then projects; a project replaces the session's entry in its place",
      [
        planetOverview({ sessions: [atlas, zeta], projects: [project("p9", "/opt/new", "New"), atlasProject] }),
        [],
        ["/home/u/notes"],
        ["/tmp/draft", ""],
      ],
      [
        "planet-a:/home/u/src/atlas=Atlas app#p1",
        "planet-b:/srv/zeta=zeta",
        "planet-a:/home/u/notes=notes",
        "planet-a:/tmp/draft=draft",
        "planet-a:/opt/new=New#p9",
      ],
    ],
    [
      "a remembered folder equal to a session's origin is one entry",
      [planetOverview({ sessions: [atlas], projects: [] }), [], ["/home/u/src/atlas", "/home/u/src/atlas"], ["/home/u/src/atlas"]],
      ["planet-a:/home/u/src/atlas=atlas"],
    ],
    [
      "without projects in the overview the stored projects are listed",
      [planetOverview({ sessions: [], projects: undefined }), [atlasProject], [], []],
      ["planet-a:/home/u/src/atlas=Atlas app#p1"],
    ],
    [
      "without an overview, only the stored projects; folders and drafts wait for the overview",
      [undefined, [atlasProject], ["/home/u/notes"], ["/tmp/draft"]],
      ["planet-a:/home/u/src/atlas=Atlas app#p1"],
    ],
    [
      "the overview's projects win over the stored ones, even when empty",
      [planetOverview({ sessions: [], projects: [] }), [atlasProject], [], []],
      [],
    ],
  ])("%s", (_, args, expected) => {
    expect(summary(projectEntries(...args))).toEqual(expected);
  });

  test("own projects are those of this planet", () => {
    const entries = projectEntries(planetOverview({ sessions: [atlas, zeta] }), [], [], []);
    expect(ownProjectEntries(entries, "planet-a").map((e) => e.key)).toEqual(["planet-a:/home/u/src/atlas"]);
    expect(ownProjectEntries(entries, undefined)).toEqual([]);
  });
});
