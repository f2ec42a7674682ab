// The remote-control section and the pairing dialog against the simulated core, with the
// core's answers replaced where a case needs them and the dialog's clock faked.
import { act } from "react";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { mount } from "./mount";
import type { Api } from "../src/lib/api";
import type { PairOffer, RemoteStatus } from "../src/lib/types";
import { PairDialog } from "../src/screens/remote/PairDialog";
import { RemoteSection } from "../src/screens/remote/RemoteSection";
import { countdown, secondsLeft, svgImageSrc } from "../src/screens/remote/remoteModel";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
vi.setConfig({ testTimeout: 30_000 });

let fake: Api;
let hooks: { phonePairs: (name?: string) => boolean };
beforeAll(async () => {
  fake = await (await import("../src/lib/api")).getApi();
  hooks = (window as unknown as { __fake: typeof hooks }).__fake;
});

const text = () => document.body.textContent ?? "";
const button = (name: string) =>
  [...document.querySelectorAll("button")].find(
    (b) => b.getAttribute("aria-label") === name || b.textContent?.trim() === name,
  ) ?? null;
const press = async (name: string) => {
  const b = button(name);
  if (!b) throw new Error(`no button ${name}`);
  await act(async () => b.click());
  await act(async () => {});
};
const status = (over: Partial<RemoteStatus> = {}): RemoteStatus => ({
  configured: true,
  enabled: true,
  state: "online",
  error: null,
  relayUrl: "https://relay.example.com",
  devices: [],
  ...over,
});
const stateLine = () => document.querySelector("section p[role=status]")?.textContent ?? null;

describe("countdown words", () => {
  it.each([
    [300_000, "5:00"],
    [65_000, "1:05"],
    [65_400, "1:05"],
    [500, "0:01"],
    [-4_000, "0:00"],
  ])("%s ms ahead reads %s", (ahead, words) =>
    expect(countdown(secondsLeft(1_000_000 + ahead, 1_000_000))).toBe(words),
  );

  it("turns any drawing, non-ASCII included, into an image address that decodes back to it", () => {
    const svg = '<svg xmlns="http://www.w3.org/2000/svg"><title>Télé</title></svg>';
    const src = svgImageSrc(svg);
    expect(src.startsWith("data:image/svg+xml;base64,")).toBe(true);
    const bin = atob(src.slice(src.indexOf(",") + 1));
    expect(new TextDecoder().decode(Uint8Array.from(bin, (c) => c.charCodeAt(0)))).toBe(svg);
  });
});

describe("remote section", () => {
  it.each<[string, Partial<RemoteStatus>, string | null]>([
    ["online", {}, "Ready: paired phones can reach this computer."],
    ["connecting", { state: "connecting" }, "Connecting to the relay…"],
    [
      "an error with its sentence",
      { state: "error", error: "The relay took too long to answer." },
      "Can't reach the relay · The relay took too long to answer. Trying again by itself.",
    ],
    ["an error without a sentence", { state: "error", error: null }, "Can't reach the relay"],
    ["not allowed, whatever the state", { enabled: false, state: "error", error: "Lost the relay: eof" }, null],
  ])("state line: %s", async (_, over, line) => {
    vi.spyOn(fake, "remoteStatus").mockResolvedValueOnce(status(over));
    await mount(<RemoteSection />);
    expect(stateLine()).toBe(line);
  });

  it("without a relay shows the introduction and the notice only", async () => {
    vi.spyOn(fake, "remoteStatus").mockResolvedValueOnce(status({ configured: false, enabled: false, devices: [] }));
    await mount(<RemoteSection />);
    expect(text()).toContain("isn't set up in this build yet.");
    expect(text()).not.toContain("Paired phones");
    expect(button("Pair a phone")).toBeNull();
    expect(document.querySelector("input[type=checkbox]")).toBeNull();
  });

  it("a failed status read leaves only its alert", async () => {
    vi.spyOn(fake, "remoteStatus").mockRejectedValueOnce({ code: "db", message: "Locked." });
    await mount(<RemoteSection />);
    expect(document.querySelector("[role=alert]")?.textContent).toContain("Locked.");
    expect(text()).not.toContain("Remote control");
  });

  it("while not allowed the phones are listed and removable, pairing is disabled", async () => {
    const day = 24 * 3600_000;
    const paired = new Date(2026, 0, 5, 10, 0).getTime();
    vi.spyOn(fake, "remoteStatus").mockResolvedValueOnce(
      status({
        enabled: false,
        state: "off",
        devices: [
          { id: "a", name: "Never seen", pairedAt: paired, lastSeenAt: null, connected: false },
          { id: "b", name: "Seen", pairedAt: paired - day, lastSeenAt: paired, connected: false },
          { id: "c", name: "Here", pairedAt: paired, lastSeenAt: paired, connected: true },
        ],
      }),
    );
    const revoke = vi.spyOn(fake, "remoteRevoke").mockResolvedValueOnce(status({ enabled: false, devices: [] }));
    await mount(<RemoteSection />);
    const rows = [...document.querySelectorAll("li")].map((li) => li.textContent);
    expect(rows[0]).toMatch(/^Never seenPaired /);
    expect(rows[1]).toMatch(/^SeenLast seen /);
    expect(rows[2]).toBe("HereConnected now");
    expect(button("Pair a phone")!.disabled).toBe(true);
    await press("Remove Seen");
    expect(revoke).toHaveBeenCalledWith("b");
    expect(text()).toContain("None yet.");
  });

  it("the box follows the reply, a refusal keeps the last status, and the next reply clears the message", async () => {
    vi.spyOn(fake, "remoteStatus").mockResolvedValueOnce(status({ enabled: false, state: "off" }));
    const enable = vi
      .spyOn(fake, "remoteEnable")
      .mockRejectedValueOnce({ code: "other", message: "Remote control isn't set up in this build." })
      .mockResolvedValueOnce(status({ state: "connecting" }));
    await mount(<RemoteSection />);
    const box = () => document.querySelector<HTMLInputElement>("input[type=checkbox]")!;
    await act(async () => box().click());
    await act(async () => {});
    expect(enable).toHaveBeenLastCalledWith(true);
    expect(box().checked).toBe(false);
    expect(document.querySelector("[role=alert]")?.textContent).toContain("isn't set up in this build.");

    await act(async () => box().click());
    await act(async () => {});
    expect(box().checked).toBe(true);
    expect(document.querySelector("[role=alert]")).toBeNull();
    expect(stateLine()).toBe("Connecting to the relay…");
  });

  it("takes each remote:status event as the status", async () => {
    let push: ((s: RemoteStatus) => void) | null = null;
    vi.spyOn(fake, "onRemote").mockImplementation((cb) => ((push = cb), () => {}));
    vi.spyOn(fake, "remoteStatus").mockResolvedValueOnce(status({ state: "connecting" }));
    await mount(<RemoteSection />);
    await act(async () =>
      push!(status({ devices: [{ id: "p", name: "Phone", pairedAt: 1, lastSeenAt: 2, connected: true }] })),
    );
    expect(stateLine()).toBe("Ready: paired phones can reach this computer.");
    expect(text()).toContain("Connected now");
  });
});

describe("pairing dialog", () => {
  const offer = (over: Partial<PairOffer> = {}): PairOffer => ({
    link: "https://relay.example.com/#r=ROOM&k=KEY&c=CODE",
    qrSvg: '<svg xmlns="http://www.w3.org/2000/svg" width="232" height="232"><g id="planted"/></svg>',
    expiresAt: Date.now() + 300_000,
    ...over,
  });
  const timer = () => document.querySelector("[role=timer]")?.textContent ?? null;
  const tick = async (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

  it("shows the code as an image, counts down, fades when it lapses and makes a new one", async () => {
    vi.useFakeTimers({ now: new Date(2026, 5, 1, 12, 0, 0) });
    const start = vi
      .spyOn(fake, "remotePairStart")
      .mockImplementationOnce(async () => offer())
      .mockImplementationOnce(async () => offer({ link: "https://relay.example.com/#r=ROOM&k=KEY&c=NEW" }));
    await mount(<PairDialog isOpen onClose={() => {}} />);
    await tick(0);
    const img = document.querySelector<HTMLImageElement>("img[alt='Pairing QR code']")!;
    expect(img.getAttribute("src")).toBe(svgImageSrc(offer().qrSvg));
    // The drawing never became part of the page.
    expect(document.getElementById("planted")).toBeNull();
    expect(document.querySelector("svg g#planted")).toBeNull();
    expect(timer()).toBe("Works once, for 5:00 more. Waiting for your phone…");

    await tick(235_000);
    expect(timer()).toBe("Works once, for 1:05 more. Waiting for your phone…");
    await tick(65_000);
    expect(timer()).toBeNull();
    expect(text()).toContain("The code expired.");
    expect(img.parentElement!.className).toContain("opacity-20");
    expect(button("Copy link")!.disabled).toBe(true);

    await press("Make a new code");
    await tick(0);
    expect(start).toHaveBeenCalledTimes(2);
    expect(timer()).toBe("Works once, for 5:00 more. Waiting for your phone…");
    expect(text()).toContain("c=NEW");
    expect(button("Copy link")!.disabled).toBe(false);
    expect(document.querySelector("img[alt='Pairing QR code']")!.parentElement!.className).not.toContain("opacity-20");
  });

  it("a phone that pairs turns it into the confirmation, and closing then withdraws nothing", async () => {
    const cancel = vi.spyOn(fake, "remotePairCancel");
    const closed = vi.fn();
    await mount(<PairDialog isOpen onClose={closed} />);
    await act(async () => void hooks.phonePairs("Sam's phone"));
    expect(text()).toContain("Phone paired");
    expect(document.querySelector("strong")?.textContent).toBe("Sam's phone");
    expect(text()).toContain("Sam's phone can now add downloads and see their progress.");
    await press("Done");
    expect(closed).toHaveBeenCalled();
    expect(cancel).not.toHaveBeenCalled();
  });

  it("closing before a pairing withdraws the offer, even when the offer was refused", async () => {
    const cancel = vi.spyOn(fake, "remotePairCancel").mockRejectedValueOnce({ code: "other", message: "gone" });
    vi.spyOn(fake, "remotePairStart").mockRejectedValueOnce({
      code: "other",
      message: "Turn on remote control first.",
    });
    const closed = vi.fn();
    await mount(<PairDialog isOpen onClose={closed} />);
    expect(document.querySelector("[role=alert]")?.textContent).toContain("Turn on remote control first.");
    expect(document.querySelector("img")).toBeNull();
    await press("Cancel");
    expect(cancel).toHaveBeenCalledTimes(1);
    expect(closed).toHaveBeenCalled();
  });

  it("copies the link and says so until a new code is asked for; a refused clipboard changes nothing", async () => {
    const write = vi.fn().mockRejectedValueOnce(new Error("denied")).mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText: write }, configurable: true });
    vi.spyOn(fake, "remotePairStart").mockResolvedValue(offer());
    await mount(<PairDialog isOpen onClose={() => {}} />);
    await press("Copy link");
    expect(button("Copy link")).not.toBeNull();
    await press("Copy link");
    expect(write).toHaveBeenLastCalledWith(offer().link);
    expect(button("Copied")).not.toBeNull();
  });
});
