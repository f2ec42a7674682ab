// Desktop notifications for things worth knowing while the window is in the background.
// Never fails: a notification that can't be sent is dropped.
import { isDesktop } from "./api";

let permission: Promise<boolean> | null = null;

export function inBackground(): boolean {
  return document.visibilityState !== "visible" || !document.hasFocus();
}

export async function notify(title: string, body: string, desktop = isDesktop): Promise<void> {
  if (!desktop || !inBackground()) return;
  try {
    const n = await import("./shell/notification");
    // Asked once per page: a refusal is kept until the page loads again.
    permission ??= (async () => {
      if ((await n.permission()) === "granted") return true;
      return (await n.request()) === "granted";
    })().catch(() => false);
    if (await permission) await n.send(title, body);
  } catch {
    // swallowed on purpose: notifications must never break their caller
  }
}

/** Forgets the permission answer (tests only). */
export function resetNotifyPermission() {
  permission = null;
}
