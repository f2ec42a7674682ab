// The bridge the desktop shell puts on the page before any of our scripts run:
// `window.__OVIK_IPC__`. Its presence alone tells the page that it runs inside the
// desktop application. This file is the contract between the page and the shell; the
// shell's injected script implements exactly this shape.
//
//   invoke(cmd, args?)      Calls one core command by name. `args` is one JSON object with
//                           camelCase keys, or undefined for a command without arguments
//                           (then nothing is sent for them). Resolves with the command's
//                           JSON result (null for commands that return nothing). Rejects
//                           with the core's AppError {code, message}, or with a plain
//                           string when the shell itself refuses the call (unknown
//                           command, arguments that don't decode).
//   listen(event, handler)  Subscribes to one core event ("download:progress" ...).
//                           Registration is asynchronous: resolves, once the shell has
//                           registered the listener, with the function that ends the
//                           subscription. The handler gets the event's payload alone
//                           (already parsed JSON; null for events without payload),
//                           never an envelope around it.
//   pickFolder(defaultPath) Opens the native folder picker (folders only, one choice),
//                           starting in defaultPath when it is a non-empty string.
//                           Resolves with the chosen path, or null on cancel.
//   openUrl(url)            Opens an http or https link with the system's handler.
//   notification            Desktop notifications:
//     .permission()         resolves "granted", "denied" or "default";
//     .request()            asks the person; resolves with the same words;
//     .notify(title, body)  shows one notification (plain text, never markup).
//
// Nothing else of the shell is reachable from the page.

export type Unlisten = () => void;

export type NotificationPermission = "granted" | "denied" | "default";

export interface OvikIpc {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  pickFolder(defaultPath: string | null): Promise<string | null>;
  openUrl(url: string): Promise<void>;
  notification: {
    permission(): Promise<NotificationPermission>;
    request(): Promise<NotificationPermission>;
    notify(title: string, body: string): Promise<void>;
  };
}

declare global {
  interface Window {
    __OVIK_IPC__?: OvikIpc;
  }
}

/** Whether the shell has put its bridge on this page. */
export function hasBridge(): boolean {
  return typeof window !== "undefined" && window.__OVIK_IPC__ != null;
}

/** The shell's bridge; only the lazily loaded shell pieces call this. */
export function bridge(): OvikIpc {
  const b = typeof window !== "undefined" ? window.__OVIK_IPC__ : undefined;
  if (!b) throw new Error("the desktop bridge is not present");
  return b;
}
