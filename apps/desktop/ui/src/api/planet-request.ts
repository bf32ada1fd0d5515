import { invoke } from "../ipc";

export type PlanetMethod = "GET" | "POST";

/**
 * Runs one planet request through the backend and completes with the
 * answer's `data`. A call without a body sends no `body` key at all.
 * Fails with the backend's {code, message} record or the framework's text.
 */
export function planetRequest(method: PlanetMethod, path: string, body?: unknown): Promise<unknown> {
  const request: Record<string, unknown> = { method, path };
  if (body !== undefined) request.body = body;
  return invoke("planet_request", { request });
}
