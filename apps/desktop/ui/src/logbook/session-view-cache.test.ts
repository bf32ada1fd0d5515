// @vitest-environment node
import { expect, test } from "vitest";
import { cachedView } from "../../test/unit/logbook-fixtures";
import { SessionViewCache } from "./session-view-cache";

const view = cachedView(null);

test("the ninth view evicts the least recently used one, and reading promotes", () => {
  const cache = new SessionViewCache();
  for (let i = 1; i <= 8; i++) cache.set(`s${i}`, view);
  expect(cache.get("s1")).toBe(view); // s1 is now the most recent
  cache.set("s9", view);
  expect(cache.keys()).toEqual(["s3", "s4", "s5", "s6", "s7", "s8", "s1", "s9"]);
  expect(cache.get("s2")).toBeUndefined();
});

test("replacing a view makes it the most recent without growing", () => {
  const cache = new SessionViewCache();
  cache.set("a", view);
  cache.set("b", view);
  cache.set("a", view);
  expect(cache.keys()).toEqual(["b", "a"]);
});

test("retain drops every view whose session is no longer listed", () => {
  const cache = new SessionViewCache();
  for (const id of ["a", "b", "c"]) cache.set(id, view);
  cache.retain(["c", "a", "z"]);
  expect(cache.keys()).toEqual(["a", "c"]);
});
