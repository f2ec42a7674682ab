// A dialog whose body can't be drawn says so inside the dialog and can still be closed; the
// window around it stays.
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { Dialog } from "../src/ui/Dialog";
import { mount } from "./mount";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function Broken(): never {
  throw new Error("the record has no segments");
}

describe("a dialog's body that throws", () => {
  it("says what failed in the dialog, keeps its title and Close, and leaves the window", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const onClose = vi.fn();
    await mount(
      <div>
        <p>the window</p>
        <Dialog title="Download progress" isOpen onClose={onClose} footer={<button>Pause</button>}>
          <Broken />
        </Dialog>
      </div>,
    );
    const dialog = document.querySelector('[role="dialog"]')!;
    expect(dialog.textContent).toContain("Download progress");
    expect(dialog.textContent).toContain("Couldn't show this: the record has no segments");
    expect(document.body.textContent).toContain("the window");
    const close = [...dialog.querySelectorAll("button")].find((b) => b.textContent === "Close")!;
    expect(close).toBeTruthy();
    await act(async () => close.click());
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
