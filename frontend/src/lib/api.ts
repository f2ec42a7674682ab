// The front end's one door to the core. Every screen calls `api()`; inside the desktop
// application that is the shell client below, in a plain browser the simulated core of
// src/fake (loaded only then, so a desktop page never fetches it).
import type * as T from "./types";
import { hasBridge, type Unlisten } from "./ipc";

export type { Unlisten };
type Cb<P> = (payload: P) => void;

export interface Api {
  probe(url: string): Promise<T.ProbeResult>;
  freeName(fileName: string, saveDir: string): Promise<T.FreeName>;
  add(input: T.NewDownload): Promise<T.Download>;
  refresh(id: string, catchId: string): Promise<T.Download>;
  addLinks(links: T.LinkToAdd[], startNow: boolean): Promise<T.AddLinksResult>;
  discardCatch(catchId: string): Promise<void>;
  discardCatches(catchIds: string[]): Promise<void>;
  start(ids: string[]): Promise<void>;
  pause(ids: string[]): Promise<void>;
  stopAll(): Promise<void>;
  remove(ids: string[], deleteFiles: boolean): Promise<void>;
  list(): Promise<T.Download[]>;
  /** Up to `limit` downloads in list order after the one of that created time and id (from the start with nulls). */
  listPage(afterCreatedAt: number | null, afterId: string | null, limit: number): Promise<T.Download[]>;
  listByIds(ids: string[]): Promise<T.Download[]>;
  get(id: string): Promise<T.DownloadDetail>;
  update(id: string, patch: T.DownloadPatch): Promise<T.Download>;
  urlHistory(): Promise<string[]>;
  openFile(id: string): Promise<void>;
  revealFile(id: string): Promise<void>;
  popOutProgress(id: string): Promise<void>;

  settings(): Promise<T.Settings>;
  saveSettings(patch: T.SettingsPatch): Promise<T.Settings>;
  categories(): Promise<T.Category[]>;
  createCategory(input: T.CategoryInput): Promise<T.Category[]>;
  updateCategory(id: string, input: T.CategoryInput): Promise<T.Category[]>;
  deleteCategory(id: string): Promise<T.Category[]>;

  grabberAddText(input: T.GrabberAddInput): Promise<T.GrabberAddResult>;
  grabberList(): Promise<T.GrabberState>;
  grabberListByIds(packageIds: string[], linkIds: string[]): Promise<T.GrabberRows>;
  grabberConfirm(packageIds: string[], linkIds: string[], start: boolean): Promise<string[]>;
  grabberRemove(linkIds: string[], packageIds: string[]): Promise<void>;
  grabberClear(): Promise<void>;
  restoreHidden(linkIds: string[]): Promise<number>;
  scanPage(url: string): Promise<T.ScanAdded>;
  packageUpdate(id: string, patch: T.PackagePatch): Promise<T.Package>;
  packageList(): Promise<T.Package[]>;
  limitsGet(): Promise<T.Limits>;
  limitsSet(patch: T.LimitsPatch): Promise<T.Limits>;
  queueStatus(): Promise<T.QueueStatus>;
  setPriority(ids: string[], priority: number): Promise<void>;

  archiveList(): Promise<T.ArchiveSet[]>;
  archiveExtractNow(packageId: string): Promise<number>;
  archiveRetry(id: string, password: string | null, remember: boolean): Promise<void>;
  passwordsList(): Promise<T.SavedPassword[]>;
  passwordReveal(id: string): Promise<string>;
  passwordAdd(value: string): Promise<T.SavedPassword[]>;
  passwordRemove(id: string): Promise<T.SavedPassword[]>;
  rulesList(kind?: T.RuleKind | null): Promise<T.Rule[]>;
  ruleSave(rule: T.Rule): Promise<T.Rule[]>;
  ruleDelete(id: string): Promise<void>;
  rulesReorder(ids: string[]): Promise<void>;
  ruleTest(rule: T.Rule, url: string, size: string | null): Promise<T.RuleTest>;
  watchList(): Promise<T.WatchFolder[]>;
  watchAdd(path: string): Promise<T.WatchFolder[]>;
  watchRemove(id: string): Promise<T.WatchFolder[]>;

  accountsList(): Promise<T.SiteAccount[]>;
  accountSave(input: T.AccountInput): Promise<T.SiteAccount[]>;
  accountSetEnabled(id: string, enabled: boolean): Promise<T.SiteAccount[]>;
  accountDelete(id: string): Promise<T.SiteAccount[]>;
  accountCheck(id: string): Promise<T.SiteAccount>;
  remoteStatus(): Promise<T.RemoteStatus>;
  remoteEnable(enabled: boolean): Promise<T.RemoteStatus>;
  remotePairStart(): Promise<T.PairOffer>;
  remotePairCancel(): Promise<void>;
  remoteRevoke(id: string): Promise<T.RemoteStatus>;
  scheduleGet(): Promise<T.ScheduleState>;
  scheduleSave(schedule: T.Schedule): Promise<T.ScheduleState>;
  scheduleStart(): Promise<T.ScheduleState>;
  scheduleStop(): Promise<T.ScheduleState>;
  scheduleCancelAction(): Promise<T.ScheduleState>;
  proxyGet(): Promise<T.ProxyView>;
  proxySave(input: T.ProxyInput): Promise<T.ProxyView>;
  proxyTest(url: string): Promise<string>;
  updateCheck(): Promise<T.UpdateInfo>;
  updateStatus(): Promise<T.UpdateInfo>;
  updateInstall(): Promise<void>;
  trayStatus(): Promise<T.TrayStatus>;

  pickFolder(defaultPath?: string | null): Promise<string | null>;
  openUrl(url: string): Promise<void>;

  onProgress(cb: Cb<T.ProgressEvent>): Unlisten;
  onState(cb: Cb<T.StateEvent>): Unlisten;
  onCatch(cb: Cb<T.ProbeResult>): Unlisten;
  onLinks(cb: Cb<T.LinksEvent>): Unlisten;
  onGrabber(cb: (added?: T.GrabberChanged) => void): Unlisten;
  onGrabberChecked(cb: Cb<T.GrabberChecked>): Unlisten;
  onQueue(cb: () => void): Unlisten;
  onClipboard(cb: Cb<T.ClipboardFound>): Unlisten;
  onArchives(cb: () => void): Unlisten;
  onArchiveProgress(cb: Cb<T.ArchiveProgress>): Unlisten;
  onAccount(cb: Cb<T.SiteAccount>): Unlisten;
  onAccountImported(cb: Cb<T.AccountImported>): Unlisten;
  onRemote(cb: Cb<T.RemoteStatus>): Unlisten;
  onRemotePaired(cb: Cb<T.RemotePaired>): Unlisten;
  onRemoteAdded(cb: Cb<T.RemoteAdded>): Unlisten;
  onSchedule(cb: Cb<T.ScheduleState>): Unlisten;
  onUpdate(cb: Cb<T.UpdateInfo>): Unlisten;
  onToast(cb: Cb<T.Toast>): Unlisten;
  onTray(cb: Cb<T.TrayStatus>): Unlisten;
}

export type CommandMethod = Exclude<keyof Api, `on${string}` | "pickFolder" | "openUrl">;

/** Each command method: the core command and the argument keys, in parameter order. */
export const COMMANDS: Record<CommandMethod, [string, ...string[]]> = {
  probe: ["download_probe", "url"],
  freeName: ["download_free_name", "fileName", "saveDir"],
  add: ["download_add", "input"],
  refresh: ["download_refresh", "id", "catchId"],
  addLinks: ["download_add_links", "links", "startNow"],
  discardCatch: ["catch_discard", "catchId"],
  discardCatches: ["catch_discard_many", "catchIds"],
  start: ["download_start", "ids"],
  pause: ["download_pause", "ids"],
  stopAll: ["download_stop_all"],
  remove: ["download_delete", "ids", "deleteFiles"],
  list: ["download_list"],
  listPage: ["download_list_page", "afterCreatedAt", "afterId", "limit"],
  listByIds: ["download_list_by_ids", "ids"],
  get: ["download_get", "id"],
  update: ["download_update", "id", "patch"],
  urlHistory: ["url_history"],
  openFile: ["file_open", "id"],
  revealFile: ["file_reveal", "id"],
  popOutProgress: ["progress_window_open", "id"],
  settings: ["settings_get"],
  saveSettings: ["settings_save", "patch"],
  categories: ["category_list"],
  createCategory: ["category_create", "input"],
  updateCategory: ["category_update", "id", "input"],
  deleteCategory: ["category_delete", "id"],
  grabberAddText: ["grabber_add_text", "input"],
  grabberList: ["grabber_list"],
  grabberListByIds: ["grabber_list_by_ids", "packageIds", "linkIds"],
  grabberConfirm: ["grabber_confirm", "packageIds", "linkIds", "start"],
  grabberRemove: ["grabber_remove", "linkIds", "packageIds"],
  grabberClear: ["grabber_clear"],
  restoreHidden: ["grabber_restore_hidden", "linkIds"],
  scanPage: ["grabber_scan_page", "url"],
  packageUpdate: ["package_update", "id", "patch"],
  packageList: ["package_list"],
  limitsGet: ["limits_get"],
  limitsSet: ["limits_set", "patch"],
  queueStatus: ["queue_status"],
  setPriority: ["download_set_priority", "ids", "priority"],
  archiveList: ["archive_list"],
  archiveExtractNow: ["archive_extract_now", "packageId"],
  archiveRetry: ["archive_retry", "id", "password", "remember"],
  passwordsList: ["archive_passwords_list"],
  passwordReveal: ["archive_password_reveal", "id"],
  passwordAdd: ["archive_password_add", "value"],
  passwordRemove: ["archive_password_remove", "id"],
  rulesList: ["rules_list", "kind"],
  ruleSave: ["rule_save", "rule"],
  ruleDelete: ["rule_delete", "id"],
  rulesReorder: ["rules_reorder", "ids"],
  ruleTest: ["rule_test", "rule", "url", "size"],
  watchList: ["watch_folders_list"],
  watchAdd: ["watch_folder_add", "path"],
  watchRemove: ["watch_folder_remove", "id"],
  accountsList: ["accounts_list"],
  accountSave: ["account_save", "input"],
  accountSetEnabled: ["account_set_enabled", "id", "enabled"],
  accountDelete: ["account_delete", "id"],
  accountCheck: ["account_check", "id"],
  remoteStatus: ["remote_status"],
  remoteEnable: ["remote_enable", "enabled"],
  remotePairStart: ["remote_pair_start"],
  remotePairCancel: ["remote_pair_cancel"],
  remoteRevoke: ["remote_revoke", "id"],
  scheduleGet: ["schedule_get"],
  scheduleSave: ["schedule_save", "schedule"],
  scheduleStart: ["schedule_start"],
  scheduleStop: ["schedule_stop"],
  scheduleCancelAction: ["schedule_cancel_action"],
  proxyGet: ["proxy_get"],
  proxySave: ["proxy_save", "input"],
  proxyTest: ["proxy_test", "url"],
  updateCheck: ["update_check"],
  updateStatus: ["update_status"],
  updateInstall: ["update_install"],
  trayStatus: ["tray_status"],
};

/**
 * Commands the front end knows whose body the core does not have yet. A control that calls one
 * is not shown (its `needs`, see ui/Needs); the command table test holds this list against the core.
 */
export const NOT_IN_CORE: ReadonlySet<CommandMethod> = new Set<CommandMethod>([]);

/** False when the core does not answer one of these commands yet: a control that runs it stays hidden. */
export function hasCommand(...methods: CommandMethod[]): boolean {
  return methods.every((m) => !NOT_IN_CORE.has(m));
}

/** Event methods: the core events each one follows (onQueue follows two). */
export const EVENTS: Record<Extract<keyof Api, `on${string}`>, string[]> = {
  onProgress: ["download:progress"],
  onState: ["download:state", "download:states"],
  onCatch: ["catch:incoming"],
  onLinks: ["links:incoming"],
  onGrabber: ["grabber:changed"],
  onGrabberChecked: ["grabber:checked"],
  onQueue: ["queue:changed", "limits:changed"],
  onClipboard: ["clipboard:found"],
  onArchives: ["archive:changed"],
  onArchiveProgress: ["archive:progress"],
  onAccount: ["account:state"],
  onAccountImported: ["account:imported"],
  onRemote: ["remote:status"],
  onRemotePaired: ["remote:paired"],
  onRemoteAdded: ["remote:added"],
  onSchedule: ["schedule:state"],
  onUpdate: ["update:available"],
  onToast: ["app:toast"],
  onTray: ["tray:changed"],
};

// Events whose handler is called without an argument.
const NO_PAYLOAD = new Set(["queue:changed", "limits:changed", "archive:changed"]);
// Events whose handler is called without an argument unless the payload is an object.
const SOMETIMES_PAYLOAD = new Set(["grabber:changed"]);
// Events that gather several payloads of another (many downloads changed at once): the handler
// is called with each in turn.
const GATHERED: Record<string, (payload: unknown) => unknown[]> = {
  "download:states": (p) => (p as { states?: unknown[] } | null)?.states ?? [],
};

/** The shell pieces the desktop client loads; a parameter so tests can hand in fakes. */
export interface ShellPieces {
  core: () => Promise<typeof import("./shell/core")>;
  event: () => Promise<typeof import("./shell/event")>;
  dialog: () => Promise<typeof import("./shell/dialog")>;
  opener: () => Promise<typeof import("./shell/opener")>;
}

const realPieces: ShellPieces = {
  core: () => import("./shell/core"),
  event: () => import("./shell/event"),
  dialog: () => import("./shell/dialog"),
  opener: () => import("./shell/opener"),
};

export function desktopClient(pieces: ShellPieces = realPieces): Api {
  // Start loading the three connections at once without waiting; the opener waits for
  // its first use.
  const core = pieces.core();
  const event = pieces.event();
  const dialog = pieces.dialog();
  let opener: ReturnType<ShellPieces["opener"]> | null = null;
  // A failed load must not surface as an unhandled rejection before anyone calls.
  for (const p of [core, event, dialog]) p.catch(() => {});

  const subscribe = (name: string, handler: (payload?: unknown) => void): Unlisten => {
    let ended = false;
    let stop: Unlisten | null = null;
    const bare = NO_PAYLOAD.has(name);
    const sometimes = SOMETIMES_PAYLOAD.has(name);
    const gathered = GATHERED[name];
    const deliver = (payload: unknown) => {
      if (bare || (sometimes && (payload === null || typeof payload !== "object"))) handler();
      else if (gathered) gathered(payload).forEach((p) => handler(p));
      else handler(payload);
    };
    event
      .then((ev) => ev.listen(name, deliver))
      .then(
        (unlisten) => {
          if (ended) unlisten();
          else stop = unlisten;
        },
        () => {}, // a listener the shell fails to register is simply never called
      );
    return () => {
      ended = true;
      if (stop) {
        const s = stop;
        stop = null;
        s();
      }
    };
  };

  const client: Record<string, unknown> = {};
  for (const [method, [cmd, ...keys]] of Object.entries(COMMANDS)) {
    client[method] = async (...params: unknown[]) => {
      const c = await core;
      if (keys.length === 0) return c.invoke(cmd);
      const args: Record<string, unknown> = {};
      // A parameter the caller leaves out still travels, as null (rules_list's kind).
      keys.forEach((k, i) => (args[k] = params[i] === undefined ? null : params[i]));
      return c.invoke(cmd, args);
    };
  }
  for (const [method, names] of Object.entries(EVENTS)) {
    client[method] = (cb: (payload?: unknown) => void) => {
      const stops = names.map((n) => subscribe(n, cb));
      return () => stops.forEach((s) => s());
    };
  }
  client.pickFolder = async (defaultPath?: string | null) => (await dialog).pickFolder(defaultPath ?? null);
  client.openUrl = async (url: string) => {
    opener ??= pieces.opener();
    return (await opener).openUrl(url);
  };
  return client as unknown as Api;
}

/** True inside the desktop application: the shell injects its bridge before our scripts run. */
export const isDesktop: boolean = hasBridge();

let instance: Api | null = null;
let pending: Promise<Api> | null = null;

export function getApi(): Promise<Api> {
  if (instance) return Promise.resolve(instance);
  pending ??= (async () => {
    const made = isDesktop ? desktopClient() : (await import("../fake/fakeApi")).fakeApi();
    instance = made;
    return made;
  })();
  return pending;
}

export const initApi = getApi;

export function api(): Api {
  if (!instance) throw new Error("api() called before initApi()");
  return instance;
}

export function errorMessage(e: unknown): string {
  if (e !== null && typeof e === "object" && "message" in e) return String((e as { message: unknown }).message);
  return String(e);
}

export function errorCode(e: unknown): string | null {
  if (e !== null && typeof e === "object" && "code" in e) return String((e as { code: unknown }).code);
  return null;
}
