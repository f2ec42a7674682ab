// Controls whose command the core lacks are not shown: commands planted as missing take their
// controls off the real screens while every other control stays; nothing planted, all show.
import { act } from "react";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { mount } from "./mount";
import type { Api, CommandMethod } from "../src/lib/api";
import { DownloadList } from "../src/lib/downloadList";
import type { Category, Download, GrabberState, Package } from "../src/lib/types";
import { MainWindow, type MainWindowProps } from "../src/screens/main/MainWindow";
import { CompleteDialog } from "../src/screens/downloads/CompleteDialog";
import { ProgressDialog } from "../src/screens/downloads/ProgressDialog";
import { GrabberView } from "../src/screens/grabber/GrabberView";
import { SettingsDialog } from "../src/screens/settings/SettingsDialog";
import { followed } from "../src/lib/followed";
import type { TabId } from "../src/screens/settings/model";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
vi.setConfig({ testTimeout: 30_000 });

const planted = vi.hoisted(() => new Set<string>());
vi.mock("../src/lib/api", async (importOriginal) => {
  const real = await importOriginal<typeof import("../src/lib/api")>();
  return { ...real, hasCommand: (...m: CommandMethod[]) => real.hasCommand(...m) && m.every((x) => !planted.has(x)) };
});

let fake: Api;
let downloads: Download[];
let categories: Category[];
let grabber: GrabberState;
let packages: Package[];
beforeAll(async () => {
  fake = await (await import("../src/lib/api")).getApi();
  downloads = await fake.list();
  categories = await fake.categories();
  packages = await fake.packageList();
  // The simulated core takes its time over a paste: its clock is ours here.
  vi.useFakeTimers();
  const adding = fake.grabberAddText({
    text: "https://a.example.com/one.zip https://a.example.com/two.zip",
    source: "paste",
  });
  await vi.advanceTimersByTimeAsync(200);
  await adding;
  vi.useRealTimers();
  grabber = await fake.grabberList();
});

const noop = () => {};
function listOf(rows: Download[], pkgs: Package[]): DownloadList {
  const list = new DownloadList();
  list.put({ whole: rows });
  list.put({ packages: pkgs });
  return list;
}
const mainProps = (): MainWindowProps => ({
  list: listOf(downloads, packages),
  version: 0,
  categories,
  grabberCount: 0,
  grabberView: null,
  requestedView: null,
  queue: followed(null),
  queueRunning: false,
  limits: null,
  archives: new Map(),
  onAdd: noop,
  onResume: noop,
  onPause: noop,
  onPauseAll: noop,
  onRemove: noop,
  onClearFinished: noop,
  onOpenRow: noop,
  onOpenSettings: noop,
  onOpenScheduler: noop,
  onStartQueue: noop,
  onStopQueue: noop,
  onEditPackage: noop,
  onPriority: noop,
  onArchivePassword: noop,
  onLimits: noop,
});
const settingsOn = (tab: TabId) => () => (
  <SettingsDialog isOpen openTab={tab} onClose={noop} onSaved={noop} categories={categories} onCategories={noop} />
);

const SCREENS = {
  main: () => <MainWindow {...mainProps()} />,
  progress: () => (
    <ProgressDialog
      id={downloads.find((d) => d.status === "error")!.id}
      onClose={noop}
      onPause={noop}
      onResume={noop}
    />
  ),
  grabber: () => (
    <GrabberView
      state={grabber}
      categories={categories}
      auto={{ confirm: true, start: false }}
      onConfirm={noop}
      onRemove={noop}
      onClear={noop}
      onEditPackage={noop}
      onAddLinks={noop}
      onScan={noop}
      onRestoreHidden={noop}
      onAuto={noop}
    />
  ),
  complete: () => (
    <CompleteDialog download={downloads.find((d) => d.status === "complete")!} onClose={noop} onDontShow={noop} />
  ),
  general: settingsOn("general"),
  connections: settingsOn("connections"),
  folders: settingsOn("folders"),
  archives: settingsOn("archives"),
  automation: settingsOn("automation"),
  accounts: settingsOn("accounts"),
  remote: settingsOn("remote"),
  scheduler: settingsOn("scheduler"),
};
type Screen = keyof typeof SCREENS;

// A missing command, its screen, and the controls it takes away there.
const CONTROLS: [CommandMethod, Screen, string[]][] = [
  ["grabberAddText", "main", ["Add links"]],
  ["start", "main", ["Resume"]],
  ["pause", "main", ["Pause"]],
  ["stopAll", "main", ["Pause all"]],
  ["remove", "main", ["Remove", "Clear finished"]],
  ["setPriority", "main", ["Priority"]],
  ["scheduleGet", "main", ["Schedule"]],
  ["scheduleStart", "main", ["Start queue"]],
  ["scheduleStop", "main", ["Stop queue"]],
  ["settings", "main", ["Settings"]],
  ["limitsSet", "main", ["No speed limit"]],
  ["grabberList", "main", ["Link Grabber"]],
  ["packageUpdate", "main", ["Edit package Course videos", "Priority"]],
  ["start", "progress", ["Resume"]],
  ["popOutProgress", "progress", ["Pop out"]],
  ["scanPage", "grabber", ["Scan a page"]],
  ["grabberRemove", "grabber", ["Remove"]],
  ["grabberClear", "grabber", ["Clear all"]],
  ["grabberConfirm", "grabber", ["Add all to list", "Start all"]],
  ["saveSettings", "grabber", ["Add to the list automatically"]],
  ["openFile", "complete", ["Open"]],
  ["revealFile", "complete", ["Show in folder"]],
  ["saveSettings", "complete", ["Don't show this again"]],
  ["saveSettings", "general", ["Save"]],
  ["updateCheck", "general", ["Check now", "Check for updates every day"]],
  ["proxyGet", "connections", ["Save proxy", "Test"]],
  ["proxyTest", "connections", ["Test"]],
  ["createCategory", "folders", ["Add category"]],
  ["passwordsList", "archives", ["Add"]],
  ["passwordAdd", "archives", ["Add"]],
  ["rulesList", "automation", ["Add rule", "Add filter", "Add view"]],
  ["ruleSave", "automation", ["Add rule", "Add filter", "Add view"]],
  ["watchAdd", "automation", ["Watch a folder…"]],
  ["accountsList", "accounts", ["Add account"]],
  ["accountSave", "accounts", ["Add account"]],
  ["remoteStatus", "remote", ["Allow remote control from paired phones", "Pair a phone"]],
  ["remoteEnable", "remote", ["Allow remote control from paired phones"]],
  ["remotePairStart", "remote", ["Pair a phone"]],
  ["scheduleStart", "scheduler", ["Start queue now"]],
  ["scheduleSave", "scheduler", ["Start the queue by itself at a set time"]],
];

/** The names of the controls on show: buttons, tabs, list entries and labelled boxes. */
function names(): Set<string> {
  const out = new Set<string>();
  for (const el of document.querySelectorAll("button, [role=tab], [role=option], label")) {
    const own = el.getAttribute("aria-label");
    if (own) out.add(own);
    // A list entry's first text is its name; its count follows.
    const text = (el.getAttribute("role") === "option" ? el.querySelector("span") : el)?.textContent?.trim();
    if (text) out.add(text);
  }
  return out;
}

async function show(screen: Screen, missing: CommandMethod[] = []) {
  planted.clear();
  missing.forEach((m) => planted.add(m));
  await mount(SCREENS[screen]());
  // Sections of the settings dialog load on their own after the dialog's settings.
  await act(async () => {});
  await act(async () => {});
  return names();
}

const onScreen = (screen: Screen) => [...new Set(CONTROLS.filter((c) => c[1] === screen).flatMap((c) => c[2]))];

describe("controls of missing commands", () => {
  it.each(Object.keys(SCREENS) as Screen[])("%s shows all its controls when nothing is missing", async (screen) => {
    const shown = await show(screen);
    expect(onScreen(screen).filter((n) => !shown.has(n))).toEqual([]);
  });

  it.each(CONTROLS)("without %s, %s loses %j and keeps the rest", async (method, screen, gone) => {
    const shown = await show(screen, [method]);
    expect(gone.filter((n) => shown.has(n))).toEqual([]);
    const kept = onScreen(screen).filter((n) => !gone.includes(n));
    expect(kept.filter((n) => !shown.has(n))).toEqual([]);
  });

  it.each<[Screen, CommandMethod[], string]>([
    ["remote", ["remoteStatus"], "Remote"],
    ["automation", ["rulesList", "watchList"], "Automation"],
  ])("a %s tab with none of its sections says so, and stays", async (tab, missing, label) => {
    const shown = await show(tab, missing);
    expect(shown.has(label)).toBe(true);
    expect(document.body.textContent).toContain("This section isn't in OVIK yet.");
  });
});
