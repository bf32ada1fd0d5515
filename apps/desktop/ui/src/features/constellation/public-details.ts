/**
 * The public details this planet exports for manual enrollment: its
 * identity with `endpoint` replaced by the origin of the address the user
 * typed. Only a bare https origin qualifies: no user information, no path
 * beyond "/", no query and no fragment.
 */
import type { PlanetIdentity } from "../../records/planet-records";

// The raw text is checked as well as the parsed address: the parser drops an
// empty query ("https://h/?") or fragment ("https://h/#"), and normalises
// "/." to "/", all of which the user did type.
const BARE_HTTPS = /^https:\/\/[^/?#\\@]+\/?$/i;

/** The origin (scheme, host, port when not the default) of a bare https address; undefined otherwise. */
export function exportedOrigin(address: string): string | undefined {
  const raw = address.trim();
  if (!BARE_HTTPS.test(raw)) return undefined;
  let url: URL;
  try {
    url = new URL(raw);
  } catch {
    return undefined;
  }
  if (url.protocol !== "https:" || url.username !== "" || url.password !== "") return undefined;
  if (url.pathname !== "/" || url.search !== "" || url.hash !== "" || url.hostname === "") return undefined;
  return url.origin;
}

/** The identity's fields with the exported endpoint, as JSON indented by two blanks; undefined without both. */
export function publicDetails(identity: PlanetIdentity | undefined, address: string): string | undefined {
  if (!identity) return undefined;
  const origin = exportedOrigin(address);
  if (origin === undefined) return undefined;
  return JSON.stringify({ ...identity, endpoint: origin }, null, 2);
}
