// The simulated core's settings and what the settings dialog reaches beside them: categories,
// the scheduler and its queue run, the proxy, updates, the tray, and the folder picker.
import type { Api } from "../lib/api";
import type * as T from "../lib/types";
import { checkedCategory, checkedProxyUrl, checkedSettingsPatch } from "./checked";
import { checked, clone, fail, ROOT, type FakeCore } from "./core";

export function fakeSettings(core: FakeCore, run: (downloadId: string) => void) {
  const { params, now, id, has, categories, downloads, emit } = core;
  let settings: T.Settings = {
    connectionsPerDownload: 8,
    showProgressDialog: true,
    showCompleteDialog: !has("nocomplete"),
    theme: "system",
    userAgent: "",
    clipboardWatch: false,
    autoExtract: true,
    grabberAutoConfirm: false,
    grabberAutoStart: true,
    notifyOnFinish: true,
    deleteArchiveAfterExtract: false,
    extractIntoSubfolder: true,
    closeToTray: true,
    autoUpdateCheck: true,
    fileTypes:
      "7z apk avi deb dmg doc docx epub exe flac gz iso m4a mkv mov mp3 mp4 msi pdf rar tar txt wav webm xlsx zip".split(
        " ",
      ),
    siteExceptions: ["*.bank.example.com"],
    serverLimits: [{ host: "*.mirror.example.net", maxConnections: 2 }],
  };
  let schedule: T.Schedule = {
    enabled: false,
    startMinute: 120,
    stopMinute: null,
    weekdays: 127,
    whenDone: "none",
    retryFailed: true,
    retryDelayMin: 2,
    retryLimit: 5,
  };
  let queueRun: number | null = null;
  let pendingAction: { action: string; at: number } | null = params.get("pending")
    ? { action: params.get("pending")!, at: now + 60_000 }
    : null;
  let trayShown = true;
  let proxy: T.ProxyView = {
    mode: "system",
    url: "",
    username: "",
    bypass: ["localhost", "127.0.0.1"],
    hasPassword: false,
  };

  const scheduleState = (): T.ScheduleState => {
    let nextStart: number | null = null;
    if (schedule.enabled) {
      const today = new Date();
      for (let i = 0; i < 8 && nextStart === null; i++) {
        const day = new Date(today.getFullYear(), today.getMonth(), today.getDate() + i, 0, schedule.startMinute);
        const bit = (day.getDay() + 6) % 7; // Monday is bit 0
        if (schedule.weekdays & (1 << bit) && day.getTime() > Date.now()) nextStart = day.getTime();
      }
    }
    return {
      schedule: clone(schedule),
      running: queueRun !== null,
      remaining: queueRun ?? 0,
      pendingAction: pendingAction?.action ?? null,
      pendingAt: pendingAction?.at ?? null,
      nextStart,
    };
  };
  const scheduleChanged = () => {
    const s = scheduleState();
    emit("schedule", s);
    return s;
  };

  const api = {
    async settings() {
      return clone(settings);
    },
    async saveSettings(patch) {
      settings = { ...settings, ...clone(checked(() => checkedSettingsPatch(patch))) };
      return clone(settings);
    },
    async categories() {
      return clone(categories);
    },
    async createCategory(raw) {
      const input = checked(() => checkedCategory(raw));
      const name = input.name;
      if (categories.some((c) => c.name.toLowerCase() === name.toLowerCase()))
        fail(`There's already a category called "${name}".`);
      categories.push({ id: id("c-"), ...input, isBuiltin: false });
      return clone(categories);
    },
    async updateCategory(cid, raw) {
      const input = checked(() => checkedCategory(raw));
      const c = categories.find((x) => x.id === cid);
      if (c) Object.assign(c, input);
      return clone(categories);
    },
    async deleteCategory(cid) {
      const i = categories.findIndex((x) => x.id === cid);
      if (i >= 0 && categories[i].isBuiltin)
        fail("Built-in categories can't be deleted. You can change their folder and file types.");
      if (i >= 0) categories.splice(i, 1);
      return clone(categories);
    },

    async scheduleGet() {
      return scheduleState();
    },
    async scheduleSave(next) {
      if (next.stopMinute !== null && next.stopMinute === next.startMinute)
        fail("The stop time can't be the same as the start time.");
      if (next.enabled && (next.weekdays & 127) === 0) fail("Pick at least one day.");
      if (next.retryDelayMin < 1 || next.retryDelayMin > 1440) fail("Wait between 1 and 1440 minutes before retrying.");
      if (next.retryLimit < 1 || next.retryLimit > 100) fail("Retry between 1 and 100 times.");
      schedule = clone(next);
      return scheduleChanged();
    },
    async scheduleStart() {
      const todo = downloads.filter((d) => ["paused", "queued", "error"].includes(d.status));
      if (todo.length === 0) fail("Nothing to download: every download in the list is finished.");
      todo.forEach((d) => run(d.id));
      queueRun = todo.length;
      return scheduleChanged();
    },
    async scheduleStop() {
      queueRun = null;
      pendingAction = null;
      return scheduleChanged();
    },
    async scheduleCancelAction() {
      pendingAction = null;
      return scheduleChanged();
    },
    async proxyGet() {
      return clone(proxy);
    },
    async proxySave(input) {
      let url = input.url;
      if (input.mode === "manual") {
        url = url.trim();
        url = checked(() => checkedProxyUrl(url));
      }
      proxy = {
        mode: input.mode as T.ProxyView["mode"],
        url,
        username: input.username,
        bypass: input.bypass.map((b) => b.trim().toLowerCase()).filter(Boolean),
        hasPassword:
          input.password === null || input.password === undefined ? proxy.hasPassword : input.password !== "",
      };
      return clone(proxy);
    },
    async proxyTest(url) {
      let host: string;
      try {
        host = new URL(url || "https://www.example.com/").host;
      } catch {
        return fail("That doesn't look like a link.", "invalid_url");
      }
      return `Works: ${host} answered 200.`;
    },
    async updateCheck() {
      const offered = params.get("update") === "1";
      return {
        configured: true,
        current: "0.1.0",
        version: offered ? "0.2.0" : null,
        notes: offered
          ? "Scheduler, proxy support and a tray icon.\nFixes a crash when a server sends no file name."
          : null,
        date: offered ? "2026-11-20" : null,
      };
    },
    async updateStatus() {
      return { configured: params.get("update") !== "off", current: "0.1.0", version: null, notes: null, date: null };
    },
    async updateInstall() {
      fail("Updates install in the desktop app.");
    },
    async trayStatus() {
      return { shown: trayShown };
    },

    async pickFolder(defaultPath) {
      return defaultPath || ROOT;
    },
    async openUrl() {},
  } satisfies Partial<Api>;

  const hooks = {
    setTray(shown: boolean) {
      trayShown = shown;
      emit("tray", { shown } satisfies T.TrayStatus);
    },
  };

  return { api, hooks };
}
