// Which of the main window's dialogs is open, and for what. Browser catches that arrive while
// another is shown wait their turn, and every hand-over of links is queued until the links
// dialog has decided on it, so none is dropped unseen, however close together they come.
import { useCallback, useRef, useState } from "react";
import type { ArchiveSet, LinksEvent, Package, ProbeResult } from "../../lib/types";
import type { TabId } from "../settings/model";

export interface LinksQueue {
  events: LinksEvent[];
  base: number;
}

export function useDialogSlots() {
  const [addLinks, setAddLinks] = useState<{ text: string } | null>(null);
  // The hand-overs not decided on yet; `base` counts those decided since the window opened.
  const [links, setLinks] = useState<LinksQueue>({ events: [], base: 0 });
  // The link grabber's "Scan a page" buttons open it.
  const [scanOpen, setScanOpen] = useState(false);
  const [probe, setProbe] = useState<ProbeResult | null>(null);
  const [progressId, setProgressId] = useState<string | null>(null);
  const [completeId, setCompleteId] = useState<string | null>(null);
  const [propertiesId, setPropertiesId] = useState<string | null>(null);
  const [removeIds, setRemoveIds] = useState<string[]>([]);
  const [packageFor, setPackageFor] = useState<Package | null>(null);
  const [passwordFor, setPasswordFor] = useState<{ set: ArchiveSet; typedWrong: boolean } | null>(null);
  const [settingsOpen, setSettingsOpen] = useState<{ tab: TabId | null } | null>(null);
  const waitingCatches = useRef<ProbeResult[]>([]);

  const openCatch = useCallback((p: ProbeResult) => {
    setAddLinks(null);
    setProbe((current) => {
      if (current) waitingCatches.current.push(current);
      return p;
    });
  }, []);
  const openLinks = useCallback((e: LinksEvent) => setLinks((q) => ({ ...q, events: [...q.events, e] })), []);
  const linksDecided = useCallback(
    (upTo: number) => setLinks((q) => (upTo <= q.base ? q : { events: q.events.slice(upTo - q.base), base: upTo })),
    [],
  );
  const nextCatch = useCallback(() => setProbe(waitingCatches.current.shift() ?? null), []);
  // No tab: the one the dialog showed last.
  const openSettings = useCallback((tab: TabId | null) => setSettingsOpen({ tab }), []);
  const openScheduler = useCallback(() => openSettings("scheduler"), [openSettings]);

  return {
    addLinks,
    setAddLinks,
    links,
    openLinks,
    linksDecided,
    scanOpen,
    setScanOpen,
    probe,
    openCatch,
    nextCatch,
    progressId,
    setProgressId,
    completeId,
    setCompleteId,
    propertiesId,
    setPropertiesId,
    removeIds,
    setRemoveIds,
    packageFor,
    setPackageFor,
    passwordFor,
    setPasswordFor,
    settingsOpen,
    setSettingsOpen,
    openSettings,
    openScheduler,
  };
}

export type DialogSlots = ReturnType<typeof useDialogSlots>;
