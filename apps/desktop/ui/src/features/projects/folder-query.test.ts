// @vitest-environment node
import { expect, test } from "vitest";
import { initialFolderQuery, parseFolderQuery } from "./folder-query";

test.each([
  ["/home/u/src/atlas", "/home/u/src/atlas/"],
  ["/home/u/src/atlas///", "/home/u/src/atlas/"],
  ["/", "/"],
  ["~", "~/"],
])("the picker for %j starts with %j", (path, query) => {
  expect(initialFolderQuery(path)).toBe(query);
});

test.each([
  ["~", "~", ""],
  ["  ~  ", "~", ""],
  ["atl", "~", "atl"],
  ["Atlas", "~", "atlas"],
  ["~/", "~", ""],
  ["~/Src", "~", "src"],
  ["/", "/", ""],
  ["/ho", "/", "ho"],
  ["/home/u/src/", "/home/u/src", ""],
  ["/home/u/src/At", "/home/u/src", "at"],
  ["/home/u/src/atlas", "/home/u/src", "atlas"],
  ["/home/u/src/atlas/", "/home/u/src/atlas", ""],
])("%j lists %j filtered by %j", (query, folder, filter) => {
  expect(parseFolderQuery(query)).toEqual({ folder, filter });
});
