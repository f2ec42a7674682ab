// Records that cross between the front end and the core, as the core writes them:
// camelCase keys, absent values as null, times in epoch milliseconds.

export type DownloadStatus =
  "queued" | "probing" | "downloading" | "paused" | "error" | "needs_refresh" | "merging" | "complete";

export interface AppError {
  code: string;
  message: string;
}

export interface Download {
  id: string;
  url: string;
  finalUrl: string | null;
  referrer: string | null;
  pageUrl: string | null;
  fileName: string;
  saveDir: string;
  tempPath: string | null;
  categoryId: string | null;
  queueId: string | null;
  sizeBytes: number | null;
  downloadedBytes: number;
  status: DownloadStatus;
  resumable: boolean | null;
  etag: string | null;
  lastModified: string | null;
  mimeType: string | null;
  userAgent: string | null;
  packageId: string | null;
  priority: number;
  host: string | null;
  description: string;
  maxConnections: number | null;
  errorCode: string | null;
  errorMessage: string | null;
  createdAt: number;
  startedAt: number | null;
  completedAt: number | null;
  /** Automatic retries the scheduler made since the queue last started or the download completed. */
  retryCount: number;
  /** When the scheduler's retry rule next allows starting this failed download again (ms since the
   *  epoch; the scheduler's next step, within a few seconds after); null when no retry will come. */
  nextRetryAtMs: number | null;
}

export interface SegmentRow {
  id: number;
  startByte: number;
  endByte: number | null;
  downloadedBytes: number;
  status: "pending" | "active" | "done" | "error";
}

export interface DownloadDetail {
  download: Download;
  segments: SegmentRow[];
}

export interface ProbeResult {
  url: string;
  finalUrl: string;
  fileName: string;
  sizeBytes: number | null;
  resumable: boolean;
  mimeType: string | null;
  etag: string | null;
  lastModified: string | null;
  categoryId: string;
  saveDir: string;
  freeBytes: number | null;
  catchId: string | null;
  pageUrl: string | null;
  refreshCandidate: Download | null;
  probeError: string | null;
}

/** The name a new download would get in a folder; `taken` when it had to be numbered. */
export interface FreeName {
  fileName: string;
  taken: boolean;
}

export interface NewDownload {
  url: string;
  finalUrl?: string | null;
  fileName: string;
  saveDir: string;
  categoryId?: string | null;
  description?: string | null;
  sizeBytes?: number | null;
  resumable?: boolean | null;
  etag?: string | null;
  lastModified?: string | null;
  mimeType?: string | null;
  startNow: boolean;
  catchId?: string | null;
}

export interface DownloadPatch {
  fileName?: string;
  saveDir?: string;
  url?: string;
  description?: string;
  categoryId?: string;
}

export interface LinkToAdd {
  catchId: string;
  fileName?: string | null;
}

export interface AddLinksResult {
  added: number;
  failed: string[];
}

export interface Category {
  id: string;
  name: string;
  fileTypes: string[];
  defaultDir: string;
  isBuiltin: boolean;
}

export interface CategoryInput {
  name: string;
  fileTypes: string[];
  defaultDir: string;
}

export interface ServerLimit {
  host: string;
  maxConnections: number;
}

export interface Settings {
  connectionsPerDownload: number;
  showProgressDialog: boolean;
  showCompleteDialog: boolean;
  theme: "system" | "light" | "dark";
  userAgent: string;
  clipboardWatch: boolean;
  autoExtract: boolean;
  grabberAutoConfirm: boolean;
  grabberAutoStart: boolean;
  notifyOnFinish: boolean;
  deleteArchiveAfterExtract: boolean;
  extractIntoSubfolder: boolean;
  closeToTray: boolean;
  autoUpdateCheck: boolean;
  fileTypes: string[];
  siteExceptions: string[];
  serverLimits: ServerLimit[];
}

export type SettingsPatch = Partial<Settings>;

export type PackageSource = "manual" | "paste" | "clipboard" | "browser" | "folder" | "remote" | "crawl";

export interface Package {
  id: string;
  name: string;
  saveDir: string;
  comment: string;
  priority: number;
  autoFolder: boolean;
  source: PackageSource;
  stage: "grabber" | "downloads";
  sortOrder: number;
  createdAt: number;
}

export interface PackagePatch {
  password?: string;
  name?: string;
  saveDir?: string;
  comment?: string;
  priority?: number;
}

export type Availability = "unknown" | "checking" | "online" | "offline" | "temp_unavailable";

export interface GrabbedLink {
  id: string;
  packageId: string;
  url: string;
  name: string;
  sizeBytes: number | null;
  host: string;
  availability: Availability;
  error: string | null;
  dupOfDownloadId: string | null;
  enabled: boolean;
  sortOrder: number;
  createdAt: number;
  pageUrl: string | null;
  hiddenBy: string | null;
  filterExempt: boolean;
  onDisk: string | null;
  resumable: boolean | null;
  viewIds: string[];
}

export interface ViewCount {
  id: string;
  name: string;
  count: number;
}

export interface GrabberState {
  packages: Package[];
  links: GrabbedLink[];
  views: ViewCount[];
  hidden: number;
}

/** "grabber:checked": the rows an online check stored, as grabber_list lists them. */
export interface GrabberChecked {
  links: GrabbedLink[];
}

/** "grabber:changed" after links came in: the packages made and the links whose filter mark
 *  changed; both empty at the end of a pass of online checks, whose rows came with
 *  "grabber:checked". Other changes send no payload, and the page loads the whole grabber again. */
export interface GrabberChanged {
  packageIds: string[];
  linkIds: string[];
}

/** grabber_list_by_ids: the packages asked for with all their links, and the links asked for. */
export interface GrabberRows {
  packages: Package[];
  links: GrabbedLink[];
}

export interface GrabberAddInput {
  text: string;
  packageName?: string | null;
  saveDir?: string | null;
  source?: string | null;
}

export interface GrabberAddResult {
  added: number;
  packages: number;
  alreadyWaiting: number;
  alreadyDownloaded: number;
}

export interface PageScan {
  page: string;
  title: string | null;
  links: string[];
  pagesSkipped: number;
}

export interface ScanAdded {
  scan: PageScan;
  added: GrabberAddResult;
}

export interface Limits {
  speedLimitBps: number | null;
  maxParallel: number;
  connectionsPerDownload: number;
}

export interface LimitsPatch {
  maxParallel?: number;
  speedLimitOn?: boolean;
  speedLimitBps?: number;
  connectionsPerDownload?: number;
}

export interface QueueStatus {
  running: number;
  maxParallel: number;
  queued: string[];
}

export type ArchiveStatusWord = "waiting" | "extracting" | "done" | "failed" | "needs_password";

export interface ArchiveSet {
  id: string;
  packageId: string;
  kind: string;
  name: string;
  firstPart: string;
  parts: string[];
  status: ArchiveStatusWord;
  error: string | null;
  progress: number;
  extractedTo: string | null;
  createdAt: number;
}

export interface SavedPassword {
  id: string;
  hits: number;
  length: number;
  lastUsedAt: number | null;
}

export type RuleKind = "packager" | "filter" | "view";

export interface Condition {
  field: string;
  op: string;
  value: string;
}

export interface Actions {
  package: string | null;
  folder: string | null;
  priority: number | null;
  extract: boolean | null;
}

export interface Rule {
  id: string;
  kind: RuleKind;
  name: string;
  enabled: boolean;
  sortOrder: number;
  conditions: Condition[];
  actions: Actions;
}

export interface RuleTest {
  matches: boolean;
  conditions: boolean[];
  needsSize: boolean;
  package: string | null;
  folder: string | null;
}

export interface WatchFolder {
  id: string;
  path: string;
  enabled: boolean;
}

export interface SiteAccount {
  id: string;
  host: string;
  username: string;
  authKind: "basic" | "cookies";
  status: "unchecked" | "checking" | "valid" | "invalid" | "expired";
  validUntil: number | null;
  enabled: boolean;
  lastCheckedAt: number | null;
  lastError: string | null;
  checkUrl: string | null;
  hasSecret: boolean;
  createdAt: number;
}

export interface AccountInput {
  id?: string | null;
  host: string;
  authKind: string;
  username: string;
  password?: string | null;
  cookies?: string | null;
  checkUrl?: string | null;
  enabled: boolean;
}

export interface RemoteDevice {
  id: string;
  name: string;
  pairedAt: number;
  lastSeenAt: number | null;
  connected: boolean;
}

export interface RemoteStatus {
  configured: boolean;
  enabled: boolean;
  state: "off" | "connecting" | "online" | "error";
  error: string | null;
  relayUrl: string | null;
  devices: RemoteDevice[];
}

export interface PairOffer {
  link: string;
  qrSvg: string;
  expiresAt: number;
}

export type WhenDone = "none" | "sleep" | "hibernate" | "shutdown" | "exit_app";

export interface Schedule {
  enabled: boolean;
  startMinute: number;
  stopMinute: number | null;
  weekdays: number;
  whenDone: WhenDone;
  retryFailed: boolean;
  retryDelayMin: number;
  retryLimit: number;
}

export interface ScheduleState {
  schedule: Schedule;
  running: boolean;
  remaining: number;
  pendingAction: string | null;
  pendingAt: number | null;
  nextStart: number | null;
}

export interface ProxyView {
  mode: "none" | "system" | "manual";
  url: string;
  username: string;
  bypass: string[];
  hasPassword: boolean;
}

export interface ProxyInput {
  mode: string;
  url: string;
  username: string;
  bypass: string[];
  password?: string | null;
}

export interface UpdateInfo {
  configured: boolean;
  current: string;
  version: string | null;
  notes: string | null;
  date: string | null;
}

// Event payloads.

export interface SegmentProgress {
  start: number;
  end: number | null;
  done: number;
  active: boolean;
}

/** A connection that lost its range and waits to ask for it again: the attempt coming (1 is the
 *  first repeat) out of `attempts`, when (ms since the epoch), and why: no data for the read
 *  limit, the connection dropped, or the server answered busy. */
export interface ProgressRetry {
  attempt: number;
  attempts: number;
  atMs: number;
  reason: "stalled" | "dropped" | "busy";
}

export interface ProgressEvent {
  id: string;
  downloadedBytes: number;
  sizeBytes: number | null;
  speedBps: number;
  etaSecs: number | null;
  connections: number;
  segments: SegmentProgress[];
  /** The connection furthest into its repeats, or null when none waits. */
  retry: ProgressRetry | null;
}

export interface StateEvent {
  id: string;
  status: DownloadStatus;
  errorCode: string | null;
  errorMessage: string | null;
}

export interface IncomingLink {
  catchId: string;
  url: string;
  fileName: string;
  text: string | null;
  extension: string;
  dupOfDownloadId: string | null; // a download already in the list under the same link
}

export interface LinksEvent {
  pageUrl: string | null;
  links: IncomingLink[];
  refused: number; // links of the page not taken: waitLimit links were waiting already
  waitLimit: number;
}

export interface ClipboardFound {
  added: number;
  packageIds: string[];
}

export interface ArchiveProgress {
  id: string;
  packageId: string;
  progress: number;
}

export interface AccountImported {
  id: string;
  host: string;
  count: number;
}

export interface RemotePaired {
  id: string;
  name: string;
}

export interface RemoteAdded {
  added: number;
  started: number;
}

export interface Toast {
  tone: "info" | "warning" | "danger" | "success";
  message: string;
}

/** Whether the desktop shows the tray icon (command tray_status, event tray:changed). */
export interface TrayStatus {
  shown: boolean;
}
