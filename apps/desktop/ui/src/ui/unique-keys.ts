/**
 * Keys for the rows of a list, one per row even when the data repeats one:
 * React and the virtualiser take two rows with one key for one, and a row
 * drawn under a shared key can outlive its data (a ghost over another row).
 * A repeat gets the occurrence number after a NUL, which no id contains.
 */
export function uniqueKeys<T>(items: readonly T[], keyOf: (item: T) => string): string[] {
  const seen = new Map<string, number>();
  return items.map((item) => {
    const key = keyOf(item);
    const count = seen.get(key) ?? 0;
    seen.set(key, count + 1);
    return count === 0 ? key : `${key}\u0000${count}`;
  });
}
