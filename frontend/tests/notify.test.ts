// Notifications go out only from the desktop, only in the background, and the
// permission is asked once per page.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { notify, resetNotifyPermission } from "../src/lib/notify";
import type { OvikIpc } from "../src/lib/ipc";

describe("notify", () => {
  let sent: string[];
  let asked: number;
  let answer: "granted" | "denied";
  beforeEach(() => {
    sent = [];
    asked = 0;
    answer = "denied";
    resetNotifyPermission();
    window.__OVIK_IPC__ = {
      notification: {
        permission: async () => "default",
        request: async () => {
          asked++;
          return answer;
        },
        notify: async (title: string) => {
          sent.push(title);
        },
      },
    } as unknown as OvikIpc;
  });
  afterEach(() => {
    delete window.__OVIK_IPC__;
    vi.restoreAllMocks();
  });

  it("sends while visible but unfocused, not while focused, never outside the desktop", async () => {
    answer = "granted";
    const focus = vi.spyOn(document, "hasFocus");
    focus.mockReturnValue(true);
    await notify("focused", "b", true);
    focus.mockReturnValue(false);
    await notify("background", "b", true);
    await notify("browser", "b", false);
    expect(sent).toEqual(["background"]);
  });

  it("after a refusal asks no more and sends nothing until the page reloads", async () => {
    vi.spyOn(document, "hasFocus").mockReturnValue(false);
    await notify("one", "b", true);
    await notify("two", "b", true);
    expect(asked).toBe(1);
    expect(sent).toEqual([]);
  });

  it("swallows a failing facility", async () => {
    vi.spyOn(document, "hasFocus").mockReturnValue(false);
    window.__OVIK_IPC__!.notification.permission = async () => Promise.reject(new Error("boom"));
    await expect(notify("x", "y", true)).resolves.toBeUndefined();
  });
});
