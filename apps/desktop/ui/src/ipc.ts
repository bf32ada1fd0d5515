/**
 * The only module that talks to the desktop backend.
 *
 * Two transports carry the same commands and results:
 * - the real window: window.__VERDANOOK_IPC__.invoke(message), which the
 *   window puts in the top frame of its own page before the page's scripts
 *   run. A message is {cmd, args?}; invoke resolves with the envelope
 *   {ok: true, value} or {ok: false, error} as JSON text. Events arrive
 *   through window.__VERDANOOK_IPC__.deliver(name, payload).
 * - the loopback test transport (a separate test executable on 127.0.0.1):
 *   POST /__verdanook/invoke with the same message and envelope, and one
 *   event stream read from GET /__verdanook/events. The per-launch token
 *   comes in the launch URL as "#t=<token>", is moved into sessionStorage
 *   and travels in the X-Verdanook-Token header (an EventSource could not
 *   send it).
 *
 * Whatever the transport, a call resolves with the command's result and
 * rejects with the backend's error value unchanged: a {code, message}
 * record or the framework's plain text.
 */

export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

export interface FolderDialogOptions {
  title: string;
  directory: true;
  multiple: false;
  defaultPath?: string;
}

interface Transport {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  subscribe(event: string, handler: EventHandler): Unlisten;
}

type WindowInvoke = (message: unknown) => Promise<unknown>;

interface IpcGlobal {
  invoke?: WindowInvoke;
  deliver?: (name: string, payload: unknown) => void;
}

declare global {
  interface Window {
    __VERDANOOK_IPC__?: IpcGlobal;
  }
}

export const TOKEN_STORAGE_KEY = "verdanook:test-token";
export const TOKEN_HEADER = "X-Verdanook-Token";
const INVOKE_PATH = "/__verdanook/invoke";
const EVENTS_PATH = "/__verdanook/events";
// A dropped event stream is reopened a few times, then given up.
const EVENT_STREAM_RETRIES = 5;
const EVENT_STREAM_RETRY_MS = 1000;

/** Turns a reply envelope into the result, or throws the error unchanged. */
export function openEnvelope(reply: unknown): unknown {
  if (typeof reply === "string") {
    try {
      reply = JSON.parse(reply);
    } catch {
      throw "invalid backend reply";
    }
  }
  if (reply !== null && typeof reply === "object" && !Array.isArray(reply)) {
    const envelope = reply as { ok?: unknown; value?: unknown; error?: unknown };
    if (envelope.ok === true) return envelope.value ?? null;
    if (envelope.ok === false) throw envelope.error;
  }
  throw "invalid backend reply";
}

class Listeners {
  private readonly byEvent = new Map<string, Set<EventHandler>>();

  add(event: string, handler: EventHandler): Unlisten {
    let set = this.byEvent.get(event);
    if (!set) {
      set = new Set();
      this.byEvent.set(event, set);
    }
    set.add(handler);
    return () => {
      set.delete(handler);
    };
  }

  deliver(event: string, payload: unknown): void {
    for (const handler of [...(this.byEvent.get(event) ?? [])]) {
      try {
        handler(payload);
      } catch (error) {
        console.warn(`event handler for ${event} failed`, error);
      }
    }
  }

  get size(): number {
    let n = 0;
    for (const set of this.byEvent.values()) n += set.size;
    return n;
  }
}

function windowTransport(global: IpcGlobal, send: WindowInvoke): Transport {
  const listeners = new Listeners();
  global.deliver = (name, payload) => listeners.deliver(name, payload);
  return {
    async invoke(cmd, args) {
      const reply = await send.call(global, args === undefined ? { cmd } : { cmd, args });
      return openEnvelope(reply);
    },
    subscribe: (event, h) => listeners.add(event, h),
  };
}

/** Takes the launch token from "#t=..." once and keeps it for reloads. */
export function takeLaunchToken(): string {
  const match = /^#t=([A-Za-z0-9_-]+)$/.exec(window.location.hash);
  if (match?.[1]) {
    try {
      window.sessionStorage.setItem(TOKEN_STORAGE_KEY, match[1]);
    } catch {
      // Without session storage the token lives only for this page.
    }
    window.history.replaceState(null, "", window.location.pathname + window.location.search);
    return match[1];
  }
  try {
    return window.sessionStorage.getItem(TOKEN_STORAGE_KEY) ?? "";
  } catch {
    return "";
  }
}

/** Splits a server-sent event stream into (event, data) pairs. */
export function parseEventChunk(buffer: string): { events: { name: string; data: string }[]; rest: string } {
  const events: { name: string; data: string }[] = [];
  const normalized = buffer.replace(/\r\n/g, "\n");
  const blocks = normalized.split("\n\n");
  const rest = blocks.pop() ?? "";
  for (const block of blocks) {
    let name = "message";
    const data: string[] = [];
    for (const line of block.split("\n")) {
      if (line.startsWith(":")) continue;
      const colon = line.indexOf(":");
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? "" : line.slice(colon + 1);
      if (value.startsWith(" ")) value = value.slice(1);
      if (field === "event") name = value;
      else if (field === "data") data.push(value);
    }
    if (data.length > 0) events.push({ name, data: data.join("\n") });
  }
  return { events, rest };
}

function loopbackTransport(): Transport {
  const token = takeLaunchToken();
  const listeners = new Listeners();
  let streaming = false;

  const readStream = async (): Promise<void> => {
    for (let attempt = 0; attempt < EVENT_STREAM_RETRIES; attempt++) {
      try {
        const response = await fetch(EVENTS_PATH, { headers: { [TOKEN_HEADER]: token } });
        if (!response.ok || !response.body) throw new Error(`event stream refused: ${response.status}`);
        attempt = 0;
        const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
        let buffer = "";
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          const parsed = parseEventChunk(buffer + value);
          buffer = parsed.rest;
          for (const event of parsed.events) {
            let payload: unknown;
            try {
              payload = JSON.parse(event.data);
            } catch {
              continue;
            }
            listeners.deliver(event.name, payload);
          }
        }
      } catch {
        // Fall through to a bounded retry.
      }
      await new Promise((resolve) => setTimeout(resolve, EVENT_STREAM_RETRY_MS));
    }
    streaming = false;
  };

  return {
    async invoke(cmd, args) {
      const response = await fetch(INVOKE_PATH, {
        method: "POST",
        headers: { "Content-Type": "application/json", [TOKEN_HEADER]: token },
        body: JSON.stringify(args === undefined ? { cmd } : { cmd, args }),
      });
      const text = await response.text();
      if (!response.ok) throw text || `backend refused the call (${response.status})`;
      return openEnvelope(text);
    },
    subscribe(event, handler) {
      const unlisten = listeners.add(event, handler);
      if (!streaming) {
        streaming = true;
        void readStream();
      }
      return unlisten;
    },
  };
}

let transport: Transport | undefined;

function current(): Transport {
  if (!transport) {
    const global = window.__VERDANOOK_IPC__;
    const send = global?.invoke;
    transport = global && typeof send === "function" ? windowTransport(global, send) : loopbackTransport();
  }
  return transport;
}

/** Calls one backend command; the result, or the backend's error unchanged. */
export function invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
  try {
    return current().invoke(cmd, args);
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Listens to one backend event until the returned function is called. */
export function listen(event: string, handler: EventHandler): Unlisten {
  return current().subscribe(event, handler);
}

/** The native folder-open dialog: the chosen folder, or null when cancelled. */
export async function openFolder(options: FolderDialogOptions): Promise<string | null> {
  const value = await invoke("dialog_open", { options });
  return typeof value === "string" ? value : null;
}

/** Asks the window to follow the pointer from a primary press on a drag region. */
export function startDragging(): Promise<void> {
  return invoke("window_start_dragging").then(() => undefined);
}

/** Opens an http(s) link in the system browser; the page itself never navigates. */
export function openExternal(url: string): Promise<void> {
  if (!/^https?:\/\//i.test(url)) return Promise.reject("only http and https links open outside");
  return invoke("open_external", { url }).then(() => undefined);
}
