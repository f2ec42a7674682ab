// The simulated core's link grabber, on a fake clock: it confirms like the core does.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeApi } from "../src/fake/fakeApi";
import { freeName } from "../src/fake/fakeGrabber";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

const seeded = () => fakeApi(new URLSearchParams("grabber"));
const various = async (a: ReturnType<typeof fakeApi>) => {
  const s = await a.grabberList();
  const p = s.packages.find((x) => x.name.startsWith("Various files"))!;
  return { p, links: s.links.filter((l) => l.packageId === p.id) };
};
const added = async (a: ReturnType<typeof fakeApi>, text: string) => {
  const r = a.grabberAddText({ text });
  await vi.advanceTimersByTimeAsync(150);
  return r;
};

describe("simulated link grabber", () => {
  it("lists the seeded packages with a view count and the two hidden thumbnails", async () => {
    const s = await seeded().grabberList();
    expect(s.packages.map((p) => p.name)).toEqual(["Show.S01", "Various files (5)"]);
    expect(s.views).toEqual([{ id: "r-view", name: "First episodes", count: 2 }]);
    expect(s.hidden).toBe(2);
  });

  it("a whole-package confirm skips offline, listed, on-disk and hidden links; the rest waits in its package", async () => {
    const a = seeded();
    const { p } = await various(a);
    const ids = await a.grabberConfirm([p.id], [], false);
    const made = (await a.list()).filter((d) => ids.includes(d.id)).map((d) => d.fileName);
    expect(made.sort()).toEqual(["handbook.pdf", "mirror-2.iso", "talk-recording.mp4"]);
    const left = await various(a);
    expect(left.p.id).toBe(p.id);
    expect(left.p.name).toBe("Various files (5)");
    expect(left.links.map((l) => l.name)).toEqual([
      "dataset-2026-q3.zip",
      "installer-2.1.msi",
      "old-release.zip",
      "thumb-01.jpg",
      "thumb-02.jpg",
    ]);
    // The confirmed ones went to a copy of the package in the list, named for its count.
    const copy = (await a.packageList()).find((x) => x.id !== p.id && x.name.startsWith("Various files"));
    expect(copy?.name).toBe("Various files (3)");
  });

  it("a link named by id is taken whatever its state, and a package whose links all go moves whole", async () => {
    const a = seeded();
    const { p, links } = await various(a);
    const thumb = links.find((l) => l.name === "thumb-01.jpg")!;
    expect(await a.grabberConfirm([], [thumb.id], false)).toHaveLength(1);
    const show = (await a.grabberList()).packages.find((x) => x.name === "Show.S01")!;
    await a.grabberConfirm([show.id], [], true);
    expect((await a.grabberList()).packages.map((x) => x.id)).toEqual([p.id]);
    expect((await a.packageList()).some((x) => x.id === show.id)).toBe(true);
    expect((await a.list()).filter((d) => d.packageId === show.id).map((d) => d.status)).toEqual(
      Array(4).fill("downloading"),
    );
  });

  it("nothing to take fails and changes nothing", async () => {
    const a = seeded();
    const { p, links } = await various(a);
    const offline = links.find((l) => l.availability === "offline")!;
    await a.grabberRemove(
      links.filter((l) => l.id !== offline.id).map((l) => l.id),
      [],
    );
    await expect(a.grabberConfirm([p.id], [], false)).rejects.toMatchObject({
      message: "Nothing to add: the selected links are offline, already in your list, or already on disk.",
    });
    expect((await various(a)).links).toHaveLength(1);
  });

  it("adding marks waiting and listed links, and links settle online or offline", async () => {
    const a = fakeApi(new URLSearchParams());
    const listed = (await a.list())[0].url;
    expect(await added(a, `https://x.example.com/a.zip https://x.example.com/404/b.zip`)).toMatchObject({
      added: 2,
      packages: 1,
    });
    expect(await added(a, `https://x.example.com/a.zip and ${listed}`)).toEqual({
      added: 1,
      packages: 1,
      alreadyWaiting: 1,
      alreadyDownloaded: 1,
    });
    await vi.advanceTimersByTimeAsync(2000);
    const s = await a.grabberList();
    expect(s.links.map((l) => [l.name, l.availability])).toEqual([
      ["a.zip", "online"],
      ["b.zip", "offline"],
      [listed.split("/").pop(), "online"],
    ]);
    expect(s.links[2].dupOfDownloadId).not.toBeNull();
  });

  it("confirmed names are free in their folder and among each other", async () => {
    const a = fakeApi(new URLSearchParams("empty"));
    await added(a, "https://x.example.com/1/a.zip https://x.example.com/2/a.zip https://x.example.com/3/A.zip");
    const ids = await a.grabberConfirm(
      (await a.grabberList()).packages.map((p) => p.id),
      [],
      false,
    );
    expect(
      (await a.list())
        .filter((d) => ids.includes(d.id))
        .map((d) => d.fileName)
        .sort(),
    ).toEqual(["A (3).zip", "a (2).zip", "a.zip"]);
    expect(freeName("notes", new Set(["notes", "notes (2)"]))).toBe("notes (3)");
  });
});
