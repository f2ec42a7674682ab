// Words and clock arithmetic of the remote-control screen, apart from the components so the
// rules that decide what a person reads can be checked on their own.
import type { RemoteStatus } from "../../lib/types";
import type { StatusTone } from "../../ui/Status";

export const STATE_TEXT: Record<RemoteStatus["state"], { text: string; tone: StatusTone }> = {
  off: { text: "Off", tone: "muted" },
  connecting: { text: "Connecting to the relay…", tone: "muted" },
  online: { text: "Ready: paired phones can reach this computer.", tone: "success" },
  error: { text: "Can't reach the relay", tone: "danger" },
};

/** Whole seconds left of an offer at `now`, never below 0. */
export function secondsLeft(expiresAt: number, now: number): number {
  return Math.max(0, Math.round((expiresAt - now) / 1000));
}

/** "m:ss" of a count of seconds. */
export function countdown(seconds: number): string {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

/** The core's SVG drawing as an image address: shown as a picture, never parsed as markup. */
export function svgImageSrc(svg: string): string {
  const bytes = new TextEncoder().encode(svg);
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  return `data:image/svg+xml;base64,${btoa(bin)}`;
}
