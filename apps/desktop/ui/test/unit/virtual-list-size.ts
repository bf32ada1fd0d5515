import { afterAll, beforeAll } from "vitest";

/**
 * jsdom lays nothing out, so a virtual list would render no rows: for the
 * tests of this file, every element reports the palette list's full size.
 */
export function giveVirtualListsRoom(height = 318, width = 520): void {
  const sized = { clientHeight: height, clientWidth: width };
  beforeAll(() => {
    for (const [key, value] of Object.entries(sized)) {
      Object.defineProperty(HTMLElement.prototype, key, { configurable: true, get: () => value });
    }
  });
  afterAll(() => {
    for (const key of Object.keys(sized)) delete (HTMLElement.prototype as unknown as Record<string, unknown>)[key];
  });
}
