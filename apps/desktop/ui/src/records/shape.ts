/**
 * Cheap shape checks for answers that come from outside. A planet answer
 * whose fields the interface reads have the wrong type is a failed request,
 * never a crash in a view. Keys the interface does not read are ignored.
 */

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: unknown };

export class MalformedAnswer extends Error {
  constructor(what: string) {
    super(`The planet sent a malformed answer (${what}).`);
    this.name = "MalformedAnswer";
  }
}

export function isObject(value: unknown): value is JsonObject {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export function isSafeInteger(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value);
}

export function object(value: unknown, what: string): JsonObject {
  if (!isObject(value)) throw new MalformedAnswer(`${what} is not an object`);
  return value;
}

export function array(value: unknown, what: string): unknown[] {
  if (!Array.isArray(value)) throw new MalformedAnswer(`${what} is not a list`);
  return value;
}

export function text(value: unknown, what: string): string {
  if (typeof value !== "string") throw new MalformedAnswer(`${what} is not a text`);
  return value;
}

export function bool(value: unknown, what: string): boolean {
  if (typeof value !== "boolean") throw new MalformedAnswer(`${what} is not a boolean`);
  return value;
}

export function num(value: unknown, what: string): number {
  if (typeof value !== "number" || !Number.isFinite(value)) throw new MalformedAnswer(`${what} is not a number`);
  return value;
}

export function integer(value: unknown, what: string): number {
  if (!isSafeInteger(value)) throw new MalformedAnswer(`${what} is not an integer`);
  return value;
}

/** Checks a key only when it is present (null counts as absent where noted). */
export function optional<T>(value: unknown, check: (v: unknown, what: string) => T, what: string): T | undefined {
  return value === undefined ? undefined : check(value, what);
}

export function optionalOrNull<T>(value: unknown, check: (v: unknown, what: string) => T, what: string): T | null {
  return value === undefined || value === null ? null : check(value, what);
}

export function list<T>(value: unknown, item: (v: unknown, what: string) => T, what: string): T[] {
  const items = array(value, what);
  for (let i = 0; i < items.length; i++) item(items[i], `${what}[${i}]`);
  return items as T[];
}
