import { afterEach, describe, expect, test, vi } from "vitest";
import { openEnvelope, parseEventChunk, TOKEN_STORAGE_KEY } from "./ipc";

describe("openEnvelope", () => {
  test("gives the value or throws the error unchanged", () => {
    expect(openEnvelope({ ok: true, value: { a: 1 } })).toEqual({ a: 1 });
    expect(openEnvelope('{"ok":true,"value":null}')).toBeNull();
    const record = { code: "planet_request", message: "planet request failed: x" };
    expect(() => openEnvelope({ ok: false, error: record })).toThrow(expect.objectContaining(record));
    let thrown: unknown;
    try {
      openEnvelope({ ok: false, error: "Command nope not found" });
    } catch (e) {
      thrown = e;
    }
    expect(thrown).toBe("Command nope not found");
    expect(() => openEnvelope("<html>")).toThrow();
    expect(() => openEnvelope({ value: 1 })).toThrow();
  });
});

describe("parseEventChunk", () => {
  test("splits complete events and keeps the rest", () => {
    const { events, rest } = parseEventChunk(': hi\n\nevent: terminal://output\ndata: {"seq":1}\n\ndata: x\r\ndata: y\r\n\r\nevent: partial\nda');
    expect(events).toEqual([
      { name: "terminal://output", data: '{"seq":1}' },
      { name: "message", data: "x\ny" },
    ]);
    expect(rest).toBe("event: partial\nda");
  });
});

describe("the loopback transport", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
    delete window.__VERDANOOK_IPC__;
    window.sessionStorage.clear();
    window.history.replaceState(null, "", "/");
  });

  test("moves the launch token out of the address and sends it with every call", async () => {
    window.history.replaceState(null, "", "/#t=abc123");
    const fetchMock = vi.fn(async () => new Response(JSON.stringify({ ok: true, value: 42 }), { status: 200 }));
    vi.stubGlobal("fetch", fetchMock);
    const ipc = await import("./ipc");
    await expect(ipc.invoke("planet_request", { request: { method: "GET", path: "/overview" } })).resolves.toBe(42);
    expect(window.location.hash).toBe("");
    expect(window.sessionStorage.getItem(TOKEN_STORAGE_KEY)).toBe("abc123");
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("/__verdanook/invoke");
    expect((init.headers as Record<string, string>)["X-Verdanook-Token"]).toBe("abc123");
    expect(JSON.parse(init.body as string)).toEqual({ cmd: "planet_request", args: { request: { method: "GET", path: "/overview" } } });
  });

  test("a refused call rejects with the backend's plain text", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response("forbidden", { status: 403 })));
    const ipc = await import("./ipc");
    await expect(ipc.invoke("planet_request")).rejects.toBe("forbidden");
  });

  test("the window's bridge is used when present", async () => {
    const invoke = vi.fn(async () => '{"ok":false,"error":{"code":"planet_request","message":"m"}}');
    window.__VERDANOOK_IPC__ = { invoke };
    const fetchMock = vi.fn();
    vi.stubGlobal("fetch", fetchMock);
    const ipc = await import("./ipc");
    await expect(ipc.invoke("window_start_dragging")).rejects.toEqual({ code: "planet_request", message: "m" });
    expect(invoke).toHaveBeenCalledWith({ cmd: "window_start_dragging" });
    invoke.mockResolvedValueOnce('{"ok":true,"value":{"pid":7}}');
    await expect(ipc.invoke("planet_request", { request: { method: "GET", path: "/x" } })).resolves.toEqual({ pid: 7 });
    expect(invoke).toHaveBeenLastCalledWith({ cmd: "planet_request", args: { request: { method: "GET", path: "/x" } } });
    const seen: unknown[] = [];
    ipc.listen("terminal://exit", (p) => seen.push(p));
    window.__VERDANOOK_IPC__?.deliver?.("terminal://exit", { code: 0 });
    expect(seen).toEqual([{ code: 0 }]);
    await expect(ipc.openExternal("javascript:alert(1)")).rejects.toBeDefined();
    expect(fetchMock).not.toHaveBeenCalled();
  });

  test("a bridge without invoke leaves the loopback transport in charge", async () => {
    window.__VERDANOOK_IPC__ = { deliver: () => {} };
    const fetchMock = vi.fn(async () => new Response(JSON.stringify({ ok: true, value: 1 }), { status: 200 }));
    vi.stubGlobal("fetch", fetchMock);
    const ipc = await import("./ipc");
    await expect(ipc.invoke("bootstrap")).resolves.toBe(1);
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });
});
