import { expect, test } from "vitest";
import { toolSummary } from "./tool-summary";

test("label, detail and icon by tool name and arguments", () => {
  const long = "x".repeat(200);
  const cases: [string, string, ReturnType<typeof toolSummary>][] = [
    ["read_file", '{"path":"src/a.ts"}', { label: "Read", detail: "src/a.ts", icon: "file" }],
    ["write_file", "{}", { label: "Write", icon: "file" }],
    ["edit_file", '{"path":1,"command":"ignored"}', { label: "Edit", detail: "ignored", icon: "file" }],
    ["bash", '{"command":"npm test\\nnpm run build"}', { label: "Run", detail: "npm test", icon: "terminal" }],
    ["shell", '{"command":"a\\r\\nb"}', { label: "Run", detail: "a", icon: "terminal" }],
    ["exec", "not json", { label: "Run", icon: "terminal" }],
    ["search", '{"query":"needle","path":"first"}', { label: "Search", detail: "first", icon: "search" }],
    ["list_files", '{"path":"."}', { label: "List files", detail: ".", icon: "file" }],
    ["grep_code", '{"pattern":"a+"}', { label: "grep code", detail: "a+", icon: "search" }],
    ["fetch_web_page", '["path"]', { label: "fetch web page", icon: "terminal" }],
    ["run", `{"command":"${long}"}`, { label: "run", detail: "x".repeat(160), icon: "terminal" }],
    ["constructor", '{"path":"p"}', { label: "constructor", detail: "p", icon: "terminal" }],
  ];
  for (const [name, args, expected] of cases) expect(toolSummary(name, args), name).toEqual(expected);
});
