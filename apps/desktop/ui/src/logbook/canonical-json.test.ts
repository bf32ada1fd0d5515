// @vitest-environment node
import canonicalize from "canonicalize";
import fc from "fast-check";
import { describe, expect, test } from "vitest";
import { canonicalJson } from "./canonical-json";
import { jsonEqual } from "./json-equal";

// Any JSON value with full Unicode texts, keys included.
const json = fc.jsonValue({ stringUnit: "grapheme", maxDepth: 5 });

describe("canonicalJson", () => {
  test("property: equals the RFC 8785 reference on JSON values", () => {
    fc.assert(
      fc.property(json, (value) => {
        expect(canonicalJson(value)).toBe(canonicalize(value));
      }),
      { numRuns: 2000 },
    );
  });

  test("sorts keys at every depth by code units and writes no blanks", () => {
    const value = { b: [{ z: 1, a: null }], a: { "é": true, Z: "x", "\u{1F600}": 1, "\uFFFF": 2 } };
    expect(canonicalJson(value)).toBe('{"a":{"Z":"x","é":true,"\u{1F600}":1,"\uFFFF":2},"b":[{"a":null,"z":1}]}');
  });

  test("two states that differ only in key order compare equal", () => {
    expect(canonicalJson({ a: 1, b: { c: [1, 2], d: "x" } })).toBe(canonicalJson({ b: { d: "x", c: [1, 2] }, a: 1 }));
  });

  test("one more key, even holding null, compares unequal", () => {
    expect(canonicalJson({ a: 1 })).not.toBe(canonicalJson({ a: 1, b: null }));
  });
});

describe("jsonEqual", () => {
  test("property: agrees with comparing canonical texts", () => {
    // Pairs that are often equal: a value against a reshuffled copy of a mutated version of itself.
    const reorder = (value: unknown): unknown => {
      if (Array.isArray(value)) return value.map(reorder);
      if (value !== null && typeof value === "object") {
        return Object.fromEntries(Object.entries(value).reverse().map(([k, v]) => [k, reorder(v)]));
      }
      return value;
    };
    fc.assert(
      fc.property(json, json, fc.boolean(), (a, b, same) => {
        const other = same ? reorder(JSON.parse(JSON.stringify(a))) : b;
        expect(jsonEqual(a, other)).toBe(canonicalJson(a) === canonicalJson(other));
      }),
      { numRuns: 2000 },
    );
  });

  const cases: [string, unknown, unknown, boolean][] = [
    ["key order", { a: 1, b: 2 }, { b: 2, a: 1 }, true],
    ["an extra null key", { a: 1 }, { a: 1, b: null }, false],
    ["a missing key on the left", { a: 1, b: null }, { a: 1 }, false],
    ["same key count, other keys", { a: 1 }, { b: 1 }, false],
    ["array against object", [1], { 0: 1 }, false],
    ["array order", [1, 2], [2, 1], false],
    ["null against object", null, {}, false],
    ["minus zero", -0, 0, true],
    ["number against text", 1, "1", false],
    ["deep difference", { m: [{ t: "a" }, { t: "b" }] }, { m: [{ t: "a" }, { t: "c" }] }, false],
  ];
  test.each(cases)("%s", (_name, a, b, equal) => {
    expect(jsonEqual(a, b)).toBe(equal);
    expect(canonicalJson(a) === canonicalJson(b)).toBe(equal);
  });
});
