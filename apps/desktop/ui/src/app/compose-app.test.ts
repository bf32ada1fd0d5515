// @vitest-environment node
import { expect, test, vi } from "vitest";
import { SESSION_ID } from "../../test/unit/logbook-fixtures";
import { sessionActions } from "../api/planet-api";
import { composeApp } from "./compose-app";

function platform() {
  const stored = new Map<string, string>();
  return {
    invoke: vi.fn(async (): Promise<unknown> => ({})),
    storage: {
      getItem: (key: string) => stored.get(key) ?? null,
      setItem: (key: string, value: string) => void stored.set(key, value),
    },
    stored,
  };
}

test("the api, the shell's actions and the composer all run on the given platform", async () => {
  const p = platform();
  const parts = composeApp({ ...p, composer: { uuid: () => "input-1" } });

  await parts.api.sendInput(SESSION_ID, {
    sessionId: SESSION_ID,
    leaseEpoch: 3,
    generation: "gen-3",
    clientId: "desk",
    inputId: "input-1",
    text: "hello",
    mode: "prompt",
  });
  expect(p.invoke).toHaveBeenLastCalledWith("planet_request", {
    request: expect.objectContaining({ method: "POST", path: `/sessions/${SESSION_ID}/input` }),
  });

  await expect(parts.shell.runAction(sessionActions.waypoint(SESSION_ID))).resolves.toBe(true);
  expect(p.invoke).toHaveBeenCalledWith("planet_request", {
    request: { method: "POST", path: `/sessions/${SESSION_ID}/waypoints` },
  });

  parts.composer.queueInitial(SESSION_ID, "first");
  expect(JSON.parse(p.stored.get("verdanook:composer:v1")!).pending[SESSION_ID].id).toBe("input-1");
  parts.shell.stop();
});
