import { describe, expect, it } from "vitest";
import { uniqueKeys } from "./unique-keys";

describe("uniqueKeys", () => {
  it("keeps distinct keys and numbers each repeat", () => {
    const keys = uniqueKeys(["a", "b", "a", "a", "c", "b"], (x) => x);
    expect(keys).toEqual(["a", "b", "a\u00001", "a\u00002", "c", "b\u00001"]);
    expect(new Set(keys).size).toBe(keys.length);
  });
});
