export type PlanetMethod = "GET" | "POST";

/** One backend command call: the result, or the backend's error unchanged. */
export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

/** Runs one planet request and completes with the answer's `data`. */
export type PlanetRequest = (method: PlanetMethod, path: string, body?: unknown) => Promise<unknown>;

/**
 * Planet requests over the given backend call. A call without a body sends
 * no `body` key at all. Fails with the backend's {code, message} record or
 * the framework's text.
 */
export function planetRequestVia(invoke: Invoke): PlanetRequest {
  return (method, path, body) => {
    const request: Record<string, unknown> = { method, path };
    if (body !== undefined) request.body = body;
    return invoke("planet_request", { request });
  };
}
