/**
 * The folder picker's query: which folder it lists and how the listing is
 * filtered. "~" is sent as typed; the planet resolves it.
 */

/** The query a picker starts with: the path without trailing slashes, and one "/". */
export function initialFolderQuery(path: string): string {
  return `${path.replace(/\/+$/, "")}/`;
}

export interface FolderQuery {
  /** The folder to list. */
  folder: string;
  /** Lower-cased part after the last "/"; sub-folders whose names contain it are shown. */
  filter: string;
}

export function parseFolderQuery(query: string): FolderQuery {
  const q = query.trim();
  if (q === "~") return { folder: "~", filter: "" };
  const slash = q.lastIndexOf("/");
  if (slash < 0) return { folder: "~", filter: q.toLowerCase() };
  return { folder: q.slice(0, slash) || "/", filter: q.slice(slash + 1).toLowerCase() };
}
