// The simulated core: an in-memory stand-in with the same interface as the desktop
// client, used when the page runs in a plain browser (design review, screenshots, the
// browser tests). Seed data covers every status and kind of record; running downloads
// tick every 250 ms with segmented progress. Nothing is written anywhere.
// Each area lives in its own module over the shared state of ./core; this only wires them.
import type { Api } from "../lib/api";
import type * as T from "../lib/types";
import { fakeAccounts } from "./accounts";
import { fakeCore, fail, HOST, ROOT } from "./core";
import { fakeDownloads } from "./downloads";
import { fakeGrabber } from "./fakeGrabber";
import { fakeRemote } from "./fakeRemote";
import { fakePackages } from "./packages";
import { fakeRules } from "./rules";
import { fakeSettings } from "./settings";
export { openReviewScreen } from "./reviewScreens";

export function fakeApi(params: URLSearchParams = new URLSearchParams(location.search)): Api {
  const core = fakeCore(params);
  const { id, has, packages, makePackage, downloads, makeDownload, catFor, emitState, on, emit, noop } = core;
  // Made in this order, so that the seeded records keep their ids.
  const archives = fakePackages(core);
  const rules = fakeRules(core);
  const accounts = fakeAccounts(core);
  const remote = fakeRemote(core.now);
  const dl = fakeDownloads(core);
  const settings = fakeSettings(core, dl.run);
  const grabber = fakeGrabber(
    {
      root: ROOT,
      host: HOST,
      id,
      seq: core.seq,
      packages,
      makePackage,
      downloads,
      makeDownload,
      catFor,
      rules: rules.rules,
      run: dl.run,
      emitState,
      emitGrabber: (added) => emit("grabber", added),
      fail,
    },
    { grabber: has("grabber"), duplicateOf: core.dataset?.id ?? null },
  );

  const a: Api = {
    ...dl.api,
    ...settings.api,
    ...grabber,
    ...archives.api,
    ...rules.api,
    ...accounts.api,
    ...remote.api,

    onProgress: on("progress"),
    onState: on("state"),
    onCatch: on("catch"),
    onLinks: on("links"),
    onGrabber: on("grabber"),
    onGrabberChecked: noop, // the simulated core checks nothing
    onQueue: on("queue"),
    onClipboard: on("clipboard"),
    onArchives: on("archives"),
    onSchedule: on("schedule"),
    onArchiveProgress: noop,
    onAccount: on("account"),
    onAccountImported: noop,
    onUpdate: noop,
    onToast: noop,
    onTray: on("tray"),
  };

  const hooks = {
    ...remote.hooks,
    ...dl.hooks,
    ...settings.hooks,
    async clipboard() {
      const result = await grabber.grabberAddText({
        text: `https://${HOST}/copied-1.zip https://${HOST}/copied-2.zip`,
        source: "clipboard",
      });
      const created = packages[packages.length - 1];
      emit("clipboard", {
        added: result.added,
        packageIds: result.packages ? [created.id] : [],
      } satisfies T.ClipboardFound);
    },
  };
  (window as unknown as { __fake: typeof hooks }).__fake = hooks;
  return a;
}
