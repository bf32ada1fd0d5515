import type { StorageLike } from "../../src/stores/composer-store";

/** Local storage in memory, counting writes, whose writes can be made to fail. */
export class MemoryStorage implements StorageLike {
  values = new Map<string, string>();
  writes = 0;
  failWrites = false;

  constructor(private readonly key: string) {}

  getItem(key: string) {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (this.failWrites) throw new Error("quota exceeded");
    this.writes++;
    this.values.set(key, value);
  }
  /** Sets the store's value, as text or as the JSON of a value. */
  put(initial: unknown): this {
    this.values.set(this.key, typeof initial === "string" ? initial : JSON.stringify(initial));
    return this;
  }
  /** The store's value, parsed. */
  stored(): any {
    const raw = this.values.get(this.key);
    return raw === undefined ? undefined : JSON.parse(raw);
  }
}
