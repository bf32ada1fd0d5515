import { describe, expect, test } from "vitest";
import fc from "fast-check";
import type { PlanetIdentity } from "../../records/planet-records";
import { exportedOrigin, publicDetails } from "./public-details";

describe("exportedOrigin", () => {
  test.each([
    { address: "https://studio.lan:7447", origin: "https://studio.lan:7447" },
    { address: "https://studio.lan:7447/", origin: "https://studio.lan:7447" },
    { address: "https://studio.lan:443/", origin: "https://studio.lan" },
    { address: "https://studio.lan", origin: "https://studio.lan" },
    { address: "HTTPS://Studio.LAN:7447", origin: "https://studio.lan:7447" },
    { address: "https://10.0.0.5:7447", origin: "https://10.0.0.5:7447" },
    { address: "https://[fd00::5]:7447/", origin: "https://[fd00::5]:7447" },
    { address: "  https://studio.lan:7447  ", origin: "https://studio.lan:7447" },
  ])("$address exports as $origin", ({ address, origin }) => {
    expect(exportedOrigin(address)).toBe(origin);
  });

  test.each([
    { what: "empty", address: "" },
    { what: "scheme http", address: "http://studio.lan:7447" },
    { what: "no scheme", address: "studio.lan:7447" },
    { what: "relative", address: "/studio" },
    { what: "a path", address: "https://studio.lan:7447/planet" },
    { what: "a path of two slashes", address: "https://studio.lan:7447//" },
    { what: "a dot path", address: "https://studio.lan:7447/." },
    { what: "a query", address: "https://studio.lan:7447/?a=1" },
    { what: "an empty query", address: "https://studio.lan:7447/?" },
    { what: "a query without slash", address: "https://studio.lan:7447?x" },
    { what: "a fragment", address: "https://studio.lan:7447/#top" },
    { what: "an empty fragment", address: "https://studio.lan:7447#" },
    { what: "a user name", address: "https://admin@studio.lan:7447" },
    { what: "user and password", address: "https://admin:secret@studio.lan:7447/" },
    { what: "empty user information", address: "https://@studio.lan:7447" },
    { what: "a backslash", address: "https://studio.lan:7447\\" },
    { what: "a bad port", address: "https://studio.lan:99999" },
    { what: "no host", address: "https:///" },
    { what: "ftp", address: "ftp://studio.lan" },
  ])("$what yields no details", ({ address }) => {
    expect(exportedOrigin(address)).toBeUndefined();
  });

  test("never throws, and whatever it accepts is a bare https origin", () => {
    fc.assert(
      fc.property(fc.oneof(fc.string(), fc.webUrl(), fc.string().map((s) => `https://${s}`)), (address) => {
        const origin = exportedOrigin(address);
        if (origin !== undefined) expect(origin).toMatch(/^https:\/\/[^/?#@]+$/);
      }),
    );
  });
});

describe("publicDetails", () => {
  const identity: PlanetIdentity = {
    planetId: "planet-a",
    name: "Studio",
    endpoint: "https://old.lan:7447",
    fingerprint: "SHA256:4f:9a",
    publicKey: "cHVibGlj",
  };

  test("the identity's fields in their order, with the endpoint replaced, indented by two blanks", () => {
    expect(publicDetails(identity, "https://studio.lan:7447/")).toBe(
      [
        "{",
        '  "planetId": "planet-a",',
        '  "name": "Studio",',
        '  "endpoint": "https://studio.lan:7447",',
        '  "fingerprint": "SHA256:4f:9a",',
        '  "publicKey": "cHVibGlj"',
        "}",
      ].join("\n"),
    );
  });

  test("nothing without an identity or with an address that does not qualify", () => {
    expect(publicDetails(undefined, "https://studio.lan:7447")).toBeUndefined();
    expect(publicDetails(identity, "http://studio.lan:7447")).toBeUndefined();
  });
});
