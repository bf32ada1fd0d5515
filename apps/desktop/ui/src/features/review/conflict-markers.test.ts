import { describe, expect, it } from "vitest";
import { CONFLICT_MARKER_ATTRIBUTE, hasConflictMarkers, isConflictMarker, markConflictMarkerRows } from "./conflict-markers";

describe("isConflictMarker", () => {
  it.each([
    ["<<<<<<< Current origin", true],
    ["||||||| Baseline", true],
    ["=======", true],
    [">>>>>>> Session workspace", true],
    ["<<<<<<<", true],
    ["<<<<<<<< eight", false],
    ["======= text", false],
    ["<<<<<<<x", false],
    [" <<<<<<< indented", false],
    ["a <<<<<<< b", false],
    ["", false],
  ])("%j: %s", (line, marker) => {
    expect(isConflictMarker(line)).toBe(marker);
  });

  it("finds markers anywhere in a text, and none in a text without", () => {
    expect(hasConflictMarkers("a\n<<<<<<< Current origin\norigin\n=======\nsession\n>>>>>>> Session workspace\n")).toBe(true);
    expect(hasConflictMarkers("a\n==== not one\nb <<<<<<< c\n")).toBe(false);
  });
});

describe("markConflictMarkerRows", () => {
  // One column of a drawn diff: numbers and lines, each with its index.
  function drawn(rows: [type: string, text: string][]): HTMLElement {
    const host = document.createElement("div");
    const code = document.createElement("div");
    code.setAttribute("data-code", "");
    host.attachShadow({ mode: "open" }).append(code);
    rows.forEach(([type, text], i) => {
      const number = document.createElement("div");
      number.setAttribute("data-column-number", String(i + 1));
      number.setAttribute("data-line-index", String(i));
      number.setAttribute("data-line-type", type);
      const line = document.createElement("div");
      line.setAttribute("data-line", String(i + 1));
      line.setAttribute("data-line-index", String(i));
      line.setAttribute("data-line-type", type);
      line.textContent = `${text}\n`;
      code.append(number, line);
    });
    return host;
  }
  const marked = (host: HTMLElement) =>
    [...host.shadowRoot!.querySelectorAll(`[${CONFLICT_MARKER_ATTRIBUTE}]`)].map(
      (e) => `${e.hasAttribute("data-line") ? "line" : "number"} ${e.getAttribute("data-line-index")}`,
    );

  it("marks the added marker lines and their numbers, and nothing else", () => {
    const host = drawn([
      ["context", "a"],
      ["change-addition", "<<<<<<< Current origin"],
      ["context", "origin"],
      ["change-addition", "======="],
      ["change-addition", "session"],
      ["change-addition", ">>>>>>> Session workspace"],
      ["change-deletion", "======="],
    ]);
    markConflictMarkerRows(host);
    expect(marked(host)).toEqual(["number 1", "line 1", "number 3", "line 3", "number 5", "line 5"]);
  });

  it("unmarks a reused row that now shows another line", () => {
    const host = drawn([["change-addition", "======="]]);
    markConflictMarkerRows(host);
    host.shadowRoot!.querySelector("[data-line]")!.textContent = "plain\n";
    markConflictMarkerRows(host);
    expect(marked(host)).toEqual([]);
  });
});
