// The desktop client's calling rules, against a scripted bridge on the window.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { desktopClient, errorCode, errorMessage } from "../src/lib/api";
import type { OvikIpc } from "../src/lib/ipc";

function mockBridge() {
  const calls: { cmd: string; args: unknown; n: number }[] = [];
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const registrations: { event: string; resolve: () => void }[] = [];
  let folderAnswer: unknown = null;
  const bridge: OvikIpc = {
    invoke: vi.fn(async (...a: unknown[]) => {
      calls.push({ cmd: a[0] as string, args: a[1], n: a.length });
      return { ok: a[0] };
    }) as OvikIpc["invoke"],
    // Registration completes only when the test says so.
    listen: (event, handler) =>
      new Promise((done) => {
        registrations.push({
          event,
          resolve: () => {
            if (!handlers.has(event)) handlers.set(event, new Set());
            handlers.get(event)!.add(handler);
            done(() => handlers.get(event)!.delete(handler));
          },
        });
      }),
    pickFolder: async () => folderAnswer as string | null,
    openUrl: vi.fn(async () => {}),
    notification: { permission: async () => "granted", request: async () => "granted", notify: async () => {} },
  };
  return {
    bridge,
    calls,
    handlers,
    registrations,
    setFolder: (v: unknown) => (folderAnswer = v),
    emit: (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload)),
    registerAll: () => registrations.splice(0).forEach((r) => r.resolve()),
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

// The client loads the shell's pieces lazily; loaded once here, a later load is settled within
// one timer turn, however slowly the machine first transforms them.
beforeAll(async () => {
  await Promise.all([
    import("../src/lib/shell/core"),
    import("../src/lib/shell/event"),
    import("../src/lib/shell/dialog"),
  ]);
});

describe("desktop client", () => {
  let m: ReturnType<typeof mockBridge>;
  beforeEach(() => {
    m = mockBridge();
    window.__OVIK_IPC__ = m.bridge;
  });
  afterEach(() => {
    delete window.__OVIK_IPC__;
  });

  it("names each argument by its key, sends a null for a missing kind, and nothing for argument-less commands", async () => {
    const a = desktopClient();
    await a.grabberRemove(["l1"], ["p1"]);
    await a.grabberConfirm(["p1"], ["l1"], true);
    await a.rulesList();
    await a.archiveRetry("s1", null, false);
    await a.list();
    expect(m.calls).toEqual([
      { cmd: "grabber_remove", args: { linkIds: ["l1"], packageIds: ["p1"] }, n: 2 },
      { cmd: "grabber_confirm", args: { packageIds: ["p1"], linkIds: ["l1"], start: true }, n: 2 },
      { cmd: "rules_list", args: { kind: null }, n: 2 },
      { cmd: "archive_retry", args: { id: "s1", password: null, remember: false }, n: 2 },
      { cmd: "download_list", args: undefined, n: 1 },
    ]);
  });

  it("passes failures through unchanged", async () => {
    const failure = { code: "invalid_url", message: "That doesn't look like a link." };
    m.bridge.invoke = async () => Promise.reject(failure);
    const a = desktopClient();
    await expect(a.probe("x")).rejects.toBe(failure);
  });

  it("hands the handler the payload alone, each of a batch's states, and nothing for payload-less events", async () => {
    const a = desktopClient();
    const progress = vi.fn();
    const grabber = vi.fn();
    const state = vi.fn();
    a.onProgress(progress);
    a.onGrabber(grabber);
    a.onState(state);
    await flush();
    m.registerAll();
    await vi.waitFor(() => expect(m.handlers.get("download:states")?.size ?? 0).toBe(1));
    m.emit("download:progress", { id: "d1" });
    m.emit("grabber:changed", null);
    m.emit("download:state", { id: "d1" });
    m.emit("download:states", { states: [{ id: "d2" }, { id: "d3" }] });
    expect(progress).toHaveBeenCalledWith({ id: "d1" });
    expect(grabber).toHaveBeenCalledWith();
    // An intake's names what came in; a page that ignores it still hears the change.
    m.emit("grabber:changed", { packageIds: ["p1"], linkIds: [] });
    expect(grabber.mock.calls).toEqual([[], [{ packageIds: ["p1"], linkIds: [] }]]);
    expect(state.mock.calls).toEqual([[{ id: "d1" }], [{ id: "d2" }], [{ id: "d3" }]]);
  });

  it("a subscription ended before its registration completes is never called and leaves no listener", async () => {
    const a = desktopClient();
    const cb = vi.fn();
    const stop = a.onState(cb);
    await flush();
    stop();
    m.registerAll();
    await flush();
    m.emit("download:state", { id: "d1" });
    expect(cb).not.toHaveBeenCalled();
    expect(m.handlers.get("download:state")?.size ?? 0).toBe(0);
  });

  it("one call of onQueue's stop ends both of its subscriptions", async () => {
    const a = desktopClient();
    const cb = vi.fn();
    const stop = a.onQueue(cb);
    await flush();
    expect(m.registrations.map((r) => r.event)).toEqual(["queue:changed", "limits:changed"]);
    m.registerAll();
    await flush();
    m.emit("limits:changed", null);
    expect(cb).toHaveBeenCalledTimes(1);
    stop();
    m.emit("queue:changed", null);
    m.emit("limits:changed", null);
    expect(cb).toHaveBeenCalledTimes(1);
    expect(m.handlers.get("queue:changed")!.size + m.handlers.get("limits:changed")!.size).toBe(0);
  });

  it.each([
    ["C:\\Users\\you\\Videos", "C:\\Users\\you\\Videos"],
    [null, null],
    [["a", "b"], null],
  ])("pickFolder answer %j gives %j", async (answer, expected) => {
    m.setFolder(answer);
    expect(await desktopClient().pickFolder("C:\\start")).toBe(expected);
  });
});

describe("failure readers", () => {
  it.each([
    [
      { code: "invalid_url", message: "That doesn't look like a link." },
      "That doesn't look like a link.",
      "invalid_url",
    ],
    ["command download_nope not allowed", "command download_nope not allowed", null],
    [null, "null", null],
    [{ message: 42 }, "42", null],
  ])("%j", (e, message, code) => {
    expect(errorMessage(e)).toBe(message);
    expect(errorCode(e)).toBe(code);
  });
});
