// Which downloads have a progress pop-out open, as the main window knows it: each pop-out says so
// on a channel the pages of the app share, answers when the main window asks after a reload, and
// says when it goes. A download finishing in a pop-out is told there; the main window adds no
// finished dialog of its own.
const CHANNEL = "ovik-progress-windows";

type Message = { open: string } | { closed: string } | { who: true };

const channel = (): BroadcastChannel | null =>
  typeof BroadcastChannel === "undefined" ? null : new BroadcastChannel(CHANNEL);

/** In a pop-out: tells the other pages it shows `id`, until the page goes. */
export function announcePopOut(id: string): () => void {
  const c = channel();
  if (!c) return () => {};
  c.onmessage = (e: MessageEvent<Message>) => {
    if ("who" in e.data) c.postMessage({ open: id } satisfies Message);
  };
  c.postMessage({ open: id } satisfies Message);
  const gone = () => c.postMessage({ closed: id } satisfies Message);
  window.addEventListener("pagehide", gone);
  return () => {
    window.removeEventListener("pagehide", gone);
    gone();
    c.close();
  };
}

const open = new Set<string>();
let listening: BroadcastChannel | null = null;

/** In the main window: starts listening (once) and asks the pop-outs already open. */
export function followPopOuts(): void {
  if (listening) return;
  listening = channel();
  if (!listening) return;
  listening.onmessage = (e: MessageEvent<Message>) => {
    if ("open" in e.data) open.add(e.data.open);
    else if ("closed" in e.data) open.delete(e.data.closed);
  };
  listening.postMessage({ who: true } satisfies Message);
}

export function hasPopOut(id: string): boolean {
  return open.has(id);
}
