/** How a tool call reads in its activity's summary line. */
import { cut } from "./cut-text";

export type ToolIcon = "file" | "search" | "terminal";

export interface ToolSummary {
  label: string;
  /** First line of the call's main argument, cut to 160 characters. */
  detail?: string;
  icon: ToolIcon;
}

const LABELS: Readonly<Record<string, string>> = {
  read_file: "Read",
  write_file: "Write",
  edit_file: "Edit",
  bash: "Run",
  shell: "Run",
  exec: "Run",
  search: "Search",
  list_files: "List files",
};

const DETAIL_KEYS = ["path", "command", "query", "pattern"] as const;
export const TOOL_DETAIL_LIMIT = 160;

function detailOf(args: string): string | undefined {
  let parsed: unknown;
  try {
    parsed = JSON.parse(args);
  } catch {
    return undefined;
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return undefined;
  const record = parsed as Record<string, unknown>;
  for (const key of DETAIL_KEYS) {
    const value = Object.hasOwn(record, key) ? record[key] : undefined;
    if (typeof value === "string") return cut(value.split(/\r\n|\n|\r/, 1)[0]!, TOOL_DETAIL_LIMIT);
  }
  return undefined;
}

export function toolSummary(name: string, args: string): ToolSummary {
  const label = Object.hasOwn(LABELS, name) ? LABELS[name]! : name.replaceAll("_", " ");
  const icon: ToolIcon = /read|write|edit|file/.test(name) ? "file" : /search|grep/.test(name) ? "search" : "terminal";
  const detail = detailOf(args);
  return detail === undefined ? { label, icon } : { label, detail, icon };
}
