import { describe, expect, test } from "vitest";
import { HIGHLIGHT_MAX_CODE, HighlightCache, highlight, resolveLanguage } from "./highlight";

describe("HighlightCache", () => {
  test("a hit does not refresh an entry's age: the oldest stored goes first", () => {
    const cache = new HighlightCache(3, 1 << 20);
    cache.set("a", "A");
    cache.set("b", "B");
    cache.set("c", "C");
    expect(cache.get("a")).toBe("A");
    cache.set("d", "D");
    expect([cache.get("a"), cache.get("b"), cache.get("d")]).toEqual([undefined, "B", "D"]);
    expect(cache.size).toBe(3);
  });

  test("bytes count two per character; the oldest go until the new entry fits; an oversized one is not kept", () => {
    const cache = new HighlightCache(64, 100);
    cache.set("k1", "x".repeat(18)); // 40 bytes
    cache.set("k2", "x".repeat(18)); // 40 more
    cache.set("k3", "x".repeat(8)); // 20 more: exactly the limit
    expect(cache.totalBytes).toBe(100);
    cache.set("k4", "x"); // 6: k1 goes
    expect([cache.get("k1"), cache.totalBytes]).toEqual([undefined, 66]);
    cache.set("big", "x".repeat(60)); // 126 bytes alone
    expect([cache.get("big"), cache.totalBytes, cache.size]).toEqual([undefined, 66, 3]);
  });
});

describe("highlight", () => {
  test("languages: the nine, their aliases, and nothing else", () => {
    const cases: [string, string | undefined][] = [
      ["ts", "typescript"], ["tsx", "tsx"], ["js", "javascript"], ["json", "json"], ["sh", "bash"], ["shell", "bash"],
      ["py", "python"], ["rs", "rust"], ["css", "css"], ["html", "html"], ["", undefined], ["go", undefined],
      ["TypeScript", undefined], ["constructor", undefined], ["toString", undefined],
    ];
    for (const [word, name] of cases) expect(resolveLanguage(word), word).toBe(name);
  });

  test("renders with the theme's variables; unknown languages and over-limit code give nothing", async () => {
    const html = await highlight("const answer: number = 42; // why", "ts");
    expect(html).toContain("var(--verdanook-code-token-keyword)");
    expect(html).not.toContain("font-style");
    expect(await highlight("fn main() {}", "go")).toBeUndefined();
    expect(await highlight("x".repeat(HIGHLIGHT_MAX_CODE + 1), "js")).toBeUndefined();
    expect(await highlight("x".repeat(HIGHLIGHT_MAX_CODE), "js")).toContain("<pre");
  });

  test("every grammar loads and escapes the code", async () => {
    for (const lang of ["typescript", "tsx", "javascript", "json", "bash", "python", "rust", "css", "html"]) {
      const html = await highlight("<script>alert(1)</script>", lang);
      expect(html, lang).toContain("&#x3C;");
      expect(html, lang).not.toContain("<script>");
    }
  });
});
