/**
 * Maps kept as plain objects with own data properties only, so that a key
 * such as "__proto__" read from storage stays an ordinary key.
 */

export const hasOwn = (o: object, key: string) => Object.prototype.hasOwnProperty.call(o, key);

export function isObj(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/** Builds a map with own data properties only. */
export function mapOf<T>(entries: Iterable<[string, T]>): Record<string, T> {
  return Object.fromEntries(entries) as Record<string, T>;
}

export function withKey<T>(map: Record<string, T>, key: string, value: T): Record<string, T> {
  return mapOf([...Object.entries(map).filter(([k]) => k !== key), [key, value]]);
}

export function withoutKey<T>(map: Record<string, T>, key: string): Record<string, T> {
  return mapOf(Object.entries(map).filter(([k]) => k !== key));
}
