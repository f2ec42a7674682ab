// A screen mounted into the test page, taken down again after each test.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, vi } from "vitest";

let root: Root | null = null;

// `settle` lets the screen's first requests to the simulated core answer before the test looks.
export async function mount(node: React.ReactNode, { settle = true } = {}) {
  const host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root!.render(node));
  if (settle) await act(async () => {});
}

afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  vi.useRealTimers();
  vi.restoreAllMocks();
});
