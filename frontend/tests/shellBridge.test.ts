// The desktop shell's page bridge (src/shell/ipc_bridge.js), run over a stand-in window: events
// sent before the page listens to them wait for its first listener.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Bridge = {
  listen(name: string, cb: (payload: unknown) => void): Promise<() => void>;
  _emit(name: string, payloadText: string): void;
  _emitBatch(batchText: string): void;
};

const source = readFileSync(join(__dirname, "../../src/shell/ipc_bridge.js"), "utf8");

function freshBridge(): Bridge {
  const win: Record<string, unknown> = {
    webkit: { messageHandlers: { ovik: { postMessage: () => Promise.resolve('{"ok":null}') } } },
  };
  new Function("window", source)(win);
  return win.__OVIK_IPC__ as Bridge;
}

describe("page bridge events", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("hands events sent before the first listener to it, in order, after listen resolved", async () => {
    const bridge = freshBridge();
    bridge._emit("catch:incoming", '{"catchId":"a"}');
    bridge._emit("catch:incoming", '{"catchId":"b"}');
    bridge._emit("links:incoming", '{"pageUrl":null}');
    const got: unknown[] = [];
    const unlisten = await bridge.listen("catch:incoming", (p) => got.push(p));
    expect(got).toEqual([]);
    bridge._emit("catch:incoming", '{"catchId":"c"}'); // live, but behind the held ones
    vi.runAllTimers();
    expect(got).toEqual([{ catchId: "a" }, { catchId: "b" }, { catchId: "c" }]);
    bridge._emit("catch:incoming", '{"catchId":"d"}');
    expect(got).toHaveLength(4);

    // Once heard, a name's events with nobody listening are gone, not held.
    unlisten();
    bridge._emit("catch:incoming", '{"catchId":"lost"}');
    const later: unknown[] = [];
    await bridge.listen("catch:incoming", (p) => later.push(p));
    vi.runAllTimers();
    expect(later).toEqual([]);

    // Another name kept its own.
    const links: unknown[] = [];
    await bridge.listen("links:incoming", (p) => links.push(p));
    vi.runAllTimers();
    expect(links).toEqual([{ pageUrl: null }]);
  });

  it("holds at most 32 events of a name, dropping the oldest", async () => {
    const bridge = freshBridge();
    for (let i = 0; i < 40; i++) bridge._emit("catch:incoming", JSON.stringify({ n: i }));
    const got: { n: number }[] = [];
    await bridge.listen("catch:incoming", (p) => got.push(p as { n: number }));
    vi.runAllTimers();
    expect(got.map((p) => p.n)).toEqual(Array.from({ length: 32 }, (_, i) => i + 8));
  });

  it("hands a batch's events over one by one in the order sent, past a listener that throws", async () => {
    const bridge = freshBridge();
    const got: unknown[] = [];
    await bridge.listen("download:state", (p) => {
      got.push(p);
      if ((p as { id: string }).id === "a") throw new Error("listener fault");
    });
    await bridge.listen("queue:changed", () => got.push("queue"));
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge._emitBatch(
      '[["download:state",{"id":"a"}],["queue:changed",null],["catch:incoming",{"catchId":"x"}],' +
        '["download:state",{"id":"b"}]]',
    );
    quiet.mockRestore();
    expect(got).toEqual([{ id: "a" }, "queue", { id: "b" }]);
    // A name nobody has listened to yet is held from a batch as from a single event.
    const caught: unknown[] = [];
    await bridge.listen("catch:incoming", (p) => caught.push(p));
    vi.runAllTimers();
    expect(caught).toEqual([{ catchId: "x" }]);
  });
});
