// The speed menu opened before the limits were loaded: it loads them itself, and a failure
// shows in the pop-up with a way to try again, never an empty pop-up.
import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { Api } from "../src/lib/api";
import type { Limits } from "../src/lib/types";
import { SpeedMenu } from "../src/screens/main/SpeedMenu";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
vi.setConfig({ testTimeout: 30_000 });

let fake: Api;
beforeAll(async () => {
  fake = await (await import("../src/lib/api")).getApi();
});

let root: Root | null = null;
afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

function Holder() {
  const [limits, setLimits] = useState<Limits | null>(null);
  return <SpeedMenu limits={limits} onChange={setLimits} />;
}

const dialog = () => document.querySelector('[role="dialog"]');
const button = (name: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === name)!;
async function press(b: HTMLElement) {
  await act(async () => {
    b.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    b.dispatchEvent(new PointerEvent("pointerup", { bubbles: true }));
    b.click();
  });
  await act(async () => {});
}

describe("speed menu without limits", () => {
  it("shows the failure, then the limits once loading works", async () => {
    const get = vi.spyOn(fake, "limitsGet").mockRejectedValueOnce(new Error("The core did not answer."));
    const host = document.createElement("div");
    document.body.appendChild(host);
    root = createRoot(host);
    await act(async () => root!.render(<Holder />));
    await press(button("No speed limit"));
    expect(dialog()?.querySelector('[role="alert"]')?.textContent).toBe("The core did not answer.");
    await press(button("Try again"));
    expect(get).toHaveBeenCalledTimes(2);
    expect(dialog()?.textContent).toContain("Downloads at once");
  });
});
