// In a plain browser getApi builds the simulated core once and never touches the bridge.
import { expect, it } from "vitest";

it("gives one instance for every call, the simulated core outside the desktop", async () => {
  const mod = await import("../src/lib/api");
  expect(mod.isDesktop).toBe(false);
  expect(() => mod.api()).toThrow("api() called before initApi()");
  const [a, b] = await Promise.all([mod.getApi(), mod.initApi()]);
  expect(a).toBe(b);
  expect(mod.api()).toBe(a);
  expect((window as unknown as { __fake?: unknown }).__fake).toBeDefined();
});
