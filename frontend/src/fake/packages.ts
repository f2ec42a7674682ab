// The simulated core's packages of the download list and their archives: renaming a package,
// the archive sets that wait, unpack, need a password or fail, and the saved archive passwords.
import type { Api } from "../lib/api";
import type * as T from "../lib/types";
import { clone, fail, hour, ROOT, type FakeCore } from "./core";

export function fakePackages(core: FakeCore) {
  const { now, id, packages, courseVideos, odd, dataset, emit } = core;
  const archives: T.ArchiveSet[] = [];
  const archiveSet = (
    name: string,
    packageId: string,
    status: T.ArchiveStatusWord,
    error: string | null,
    progress: number,
  ) =>
    archives.push({
      id: id("a-"),
      packageId,
      kind: "rar",
      name,
      firstPart: `${name}.part1.rar`,
      parts: [`${name}.part1.rar`],
      status,
      error,
      progress,
      extractedTo: null,
      createdAt: Date.now(),
    });
  archiveSet("Course videos", courseVideos.id, "needs_password", "wrong_password", 0);
  if (dataset?.packageId) archiveSet("dataset-2026-q3", dataset.packageId, "extracting", null, 0.45);
  if (odd) {
    archiveSet("scans", odd.locked, "needs_password", null, 0);
    for (const n of ["photos", "music"]) archiveSet(n, odd.unpacked, "done", null, 1);
    archiveSet("damaged-backup", odd.broken, "failed", "damaged", 0);
  }

  let passwords: { id: string; value: string; hits: number; lastUsedAt: number | null }[] = [
    { id: "pw-1", value: "s3cret", hits: 4, lastUsedAt: now - 24 * hour },
    { id: "pw-2", value: "www.forum.example.com", hits: 1, lastUsedAt: null },
  ];
  const passwordList = (): T.SavedPassword[] =>
    passwords.map((p) => ({ id: p.id, hits: p.hits, length: [...p.value].length, lastUsedAt: p.lastUsedAt }));

  const api = {
    async packageUpdate(pid, patch) {
      const p = packages.find((x) => x.id === pid) ?? fail("Not found.", "not_found");
      if (patch.name !== undefined && (!patch.name.trim() || [...patch.name.trim()].length > 200))
        fail("Give the package a name (up to 200 characters).");
      if (patch.saveDir !== undefined) p.autoFolder = false;
      for (const k of ["name", "saveDir", "comment", "priority"] as const)
        if (patch[k] !== undefined) (p as unknown as Record<string, unknown>)[k] = patch[k];
      emit("grabber");
      return clone(p);
    },
    async packageList() {
      return clone(packages.filter((p) => p.stage === "downloads"));
    },
    async archiveList() {
      return clone(archives);
    },
    async archiveExtractNow(packageId) {
      if (!archives.some((s) => s.packageId === packageId))
        fail("No archives to unpack in this package (or they're already done).");
      return 1;
    },
    async archiveRetry(aid, password) {
      const s = archives.find((x) => x.id === aid);
      if (!s) return;
      // As with the real core, a wrong password is refused before the list is read again.
      if (password !== passwords.find((p) => p.id === "pw-1")?.value) {
        setTimeout(() => emit("archives"), 0);
        return;
      }
      s.status = "extracting";
      s.progress = 0;
      s.error = null;
      emit("archives");
      const step = () => {
        s.progress = Math.min(1, s.progress + 0.25);
        if (s.progress >= 1) {
          s.status = "done";
          s.extractedTo = `${ROOT}\\Video\\Course videos`;
        }
        emit("archives");
        if (s.status === "extracting") setTimeout(step, 300);
      };
      setTimeout(step, 300);
    },
    async passwordsList() {
      return passwordList();
    },
    async passwordReveal(pid) {
      return passwords.find((p) => p.id === pid)?.value ?? "";
    },
    async passwordAdd(value) {
      if (passwords.some((p) => p.value === value)) fail("That password is already in the list.");
      passwords = [...passwords, { id: id("pw-"), value, hits: 0, lastUsedAt: null }];
      return passwordList();
    },
    async passwordRemove(pid) {
      passwords = passwords.filter((p) => p.id !== pid);
      return passwordList();
    },
  } satisfies Partial<Api>;

  return { api };
}
