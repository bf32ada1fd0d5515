/**
 * Canonical JSON: object keys sorted by UTF-16 code units at every depth,
 * no blanks; everything else as compact standard JSON. Keys holding
 * undefined are left out and undefined array items become null, as
 * JSON.stringify does.
 */
export function canonicalJson(value: unknown): string {
  if (Array.isArray(value)) {
    let out = "[";
    for (let i = 0; i < value.length; i++) {
      if (i > 0) out += ",";
      const item = value[i];
      out += item === undefined ? "null" : canonicalJson(item);
    }
    return out + "]";
  }
  if (value !== null && typeof value === "object") {
    const record = value as Record<string, unknown>;
    const keys = Object.keys(record).sort();
    let out = "{";
    let first = true;
    for (const key of keys) {
      const item = record[key];
      if (item === undefined) continue;
      if (!first) out += ",";
      first = false;
      out += JSON.stringify(key) + ":" + canonicalJson(item);
    }
    return out + "}";
  }
  return JSON.stringify(value) ?? "null";
}
