// The simulated core's remote control: the connection state, paired phones and one-time
// pairing offers, with the core's refusals. A reviewer pairs a pretend phone through
// `__fake.phonePairs()` while the pairing dialog is open, and pretends it sent links with
// `__fake.phoneSentLinks()`.
import type * as T from "../lib/types";

const HOUR = 3600_000;
const RELAY = "https://relay.example.com";

const fail = (message: string): never => {
  throw { code: "other", message } satisfies T.AppError;
};

// A QR-looking drawing of the same size the core draws (29 modules of 8 px); it encodes nothing.
function sampleQr(): string {
  let x = 7;
  const cells: string[] = [];
  for (let r = 0; r < 29; r++)
    for (let c = 0; c < 29; c++) {
      const inCorner = (r < 7 && c < 7) || (r < 7 && c >= 22) || (r >= 22 && c < 7);
      x = (x * 1103515245 + 12345) & 0x7fffffff;
      const dark = inCorner
        ? r % 6 === 0 ||
          c % 6 === 0 ||
          (r % 22 >= 2 && r % 22 <= 4 && c % 22 >= 2 && c % 22 <= 4) ||
          r === 22 ||
          r === 28 ||
          c === 22 ||
          c === 28
        : (x & (1 << 16)) !== 0;
      if (dark) cells.push(`<rect x="${c * 8}" y="${r * 8}" width="8" height="8"/>`);
    }
  return `<svg xmlns="http://www.w3.org/2000/svg" width="232" height="232" viewBox="0 0 232 232"><rect width="232" height="232" fill="#fff"/><g fill="#000">${cells.join("")}</g></svg>`;
}

function randomText(bytes: number): string {
  const b = crypto.getRandomValues(new Uint8Array(bytes));
  return btoa(String.fromCharCode(...b))
    .replace(/\+/g, "-")
    .replace(/\//g, "_")
    .replace(/=+$/, "");
}

export function fakeRemote(now: number) {
  type Cb<P> = (p: P) => void;
  const statusSubs = new Set<Cb<T.RemoteStatus>>();
  const pairedSubs = new Set<Cb<T.RemotePaired>>();
  const addedSubs = new Set<Cb<T.RemoteAdded>>();
  let seq = 0;
  let offer: number | null = null; // expiry of the pending offer
  let remote: T.RemoteStatus = {
    configured: true,
    enabled: true,
    state: "online",
    error: null,
    relayUrl: RELAY,
    devices: [
      { id: "rd-1", name: "Phone", pairedAt: now - 12 * 24 * HOUR, lastSeenAt: now, connected: true },
      { id: "rd-2", name: "Tablet", pairedAt: now - 30 * 24 * HOUR, lastSeenAt: now - 25 * HOUR, connected: false },
    ],
  };
  const clone = () => structuredClone(remote);
  const publish = () => statusSubs.forEach((cb) => cb(clone()));
  const subscribe =
    <P>(set: Set<Cb<P>>) =>
    (cb: Cb<P>) => {
      set.add(cb);
      return () => void set.delete(cb);
    };

  const api = {
    async remoteStatus() {
      return clone();
    },
    async remoteEnable(enabled: boolean) {
      if (!enabled) offer = null;
      remote = { ...remote, enabled, state: enabled ? "connecting" : "off", error: null };
      if (enabled)
        setTimeout(() => {
          if (!remote.enabled) return;
          remote = { ...remote, state: "online" };
          publish();
        }, 600);
      return clone();
    },
    async remotePairStart(): Promise<T.PairOffer> {
      if (!remote.enabled) fail("Turn on remote control first.");
      offer = Date.now() + 300_000;
      return {
        link: `${RELAY}/#r=${randomText(16)}&k=${randomText(32)}&c=${randomText(16)}`,
        qrSvg: sampleQr(),
        expiresAt: offer,
      };
    },
    async remotePairCancel() {
      offer = null;
    },
    async remoteRevoke(id: string) {
      remote = { ...remote, devices: remote.devices.filter((d) => d.id !== id) };
      publish();
      return clone();
    },
    onRemote: subscribe(statusSubs),
    onRemotePaired: subscribe(pairedSubs),
    onRemoteAdded: subscribe(addedSubs),
  };

  const hooks = {
    /** A phone pairs with the pending offer; false when there is none or it lapsed. */
    phonePairs(name = "Pixel") {
      if (offer === null || offer <= Date.now()) return false;
      offer = null;
      const device: T.RemoteDevice = {
        id: `rd-new-${++seq}`,
        name,
        pairedAt: Date.now(),
        lastSeenAt: Date.now(),
        connected: true,
      };
      remote = { ...remote, devices: [...remote.devices, device] };
      pairedSubs.forEach((cb) => cb({ id: device.id, name }));
      publish();
      return true;
    },
    /** A paired phone sent links: what the core announces once they reached the grabber. */
    phoneSentLinks(added: number, started = 0) {
      addedSubs.forEach((cb) => cb({ added, started }));
    },
  };
  return { api, hooks };
}
