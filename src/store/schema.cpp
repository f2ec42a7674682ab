/*
 * Holds the SQL text that builds the store's tables in steps and hands it out as one ordered
 * array; nothing here runs it. The first script creates the base tables, and the later ones add
 * tables, columns, indexes and default settings on top of what came before. The second also
 * converts data: a download with id a1 gets a package pkg-a1, and its package_id is then set to
 * match. Default settings go in with INSERT OR IGNORE, so a value already stored under the same
 * key survives.
 */
#include "store/schema.hpp"

namespace ovik {

namespace {

// Initial schema.
constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE categories (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  file_types TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(file_types)),
  site_patterns TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(site_patterns)),
  default_dir TEXT NOT NULL,
  is_builtin INTEGER NOT NULL DEFAULT 0 CHECK (is_builtin IN (0, 1)),
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE queues (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  kind TEXT NOT NULL DEFAULT 'download' CHECK (kind IN ('download', 'sync')),
  max_concurrent INTEGER NOT NULL DEFAULT 3 CHECK (max_concurrent BETWEEN 1 AND 32),
  retry_limit INTEGER CHECK (retry_limit IS NULL OR retry_limit >= 0),
  retry_delay_s INTEGER NOT NULL DEFAULT 30 CHECK (retry_delay_s >= 1),
  is_running INTEGER NOT NULL DEFAULT 0 CHECK (is_running IN (0, 1)),
  is_builtin INTEGER NOT NULL DEFAULT 0 CHECK (is_builtin IN (0, 1)),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE schedules (
  id TEXT PRIMARY KEY,
  queue_id TEXT NOT NULL UNIQUE REFERENCES queues(id) ON DELETE CASCADE,
  enabled INTEGER NOT NULL DEFAULT 0 CHECK (enabled IN (0, 1)),
  start_minute INTEGER CHECK (start_minute IS NULL OR start_minute BETWEEN 0 AND 1439),
  stop_minute INTEGER CHECK (stop_minute IS NULL OR stop_minute BETWEEN 0 AND 1439),
  weekdays INTEGER NOT NULL DEFAULT 127 CHECK (weekdays BETWEEN 0 AND 127),
  mode TEXT NOT NULL DEFAULT 'once' CHECK (mode IN ('once', 'periodic')),
  period_minutes INTEGER CHECK (period_minutes IS NULL OR period_minutes >= 5),
  when_done TEXT NOT NULL DEFAULT 'none'
    CHECK (when_done IN ('none', 'exit_app', 'sleep', 'hibernate', 'shutdown', 'run_file')),
  run_file_path TEXT,
  force_close_apps INTEGER NOT NULL DEFAULT 0 CHECK (force_close_apps IN (0, 1)),
  last_run_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  CHECK (mode <> 'periodic' OR period_minutes IS NOT NULL),
  CHECK (when_done <> 'run_file' OR run_file_path IS NOT NULL)
);

CREATE TABLE site_logins (
  id TEXT PRIMARY KEY,
  url_pattern TEXT NOT NULL UNIQUE,
  username TEXT NOT NULL,
  keychain_ref TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE server_limits (
  id TEXT PRIMARY KEY,
  host_pattern TEXT NOT NULL UNIQUE COLLATE NOCASE,
  max_connections INTEGER NOT NULL CHECK (max_connections BETWEEN 1 AND 32),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE catch_rules (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('file_type', 'site_exception')),
  pattern TEXT NOT NULL COLLATE NOCASE,
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (kind, pattern)
);

CREATE TABLE media_streams (
  id TEXT PRIMARY KEY,
  page_url TEXT NOT NULL,
  title TEXT,
  kind TEXT NOT NULL CHECK (kind IN ('progressive', 'hls', 'dash')),
  variants TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(variants)),
  detected_at INTEGER NOT NULL
);

CREATE INDEX media_streams_page ON media_streams(page_url);

CREATE TABLE downloads (
  id TEXT PRIMARY KEY,
  url TEXT NOT NULL,
  final_url TEXT,
  referrer TEXT,
  page_url TEXT,
  file_name TEXT NOT NULL,
  save_dir TEXT NOT NULL,
  temp_path TEXT,
  category_id TEXT REFERENCES categories(id) ON DELETE SET NULL,
  queue_id TEXT REFERENCES queues(id) ON DELETE SET NULL,
  queue_position INTEGER,
  media_stream_id TEXT REFERENCES media_streams(id) ON DELETE SET NULL,
  media_variant_id TEXT,
  site_login_id TEXT REFERENCES site_logins(id) ON DELETE SET NULL,
  size_bytes INTEGER CHECK (size_bytes IS NULL OR size_bytes >= 0),
  downloaded_bytes INTEGER NOT NULL DEFAULT 0 CHECK (downloaded_bytes >= 0),
  status TEXT NOT NULL DEFAULT 'queued'
    CHECK (status IN ('queued', 'probing', 'downloading', 'paused', 'error', 'needs_refresh',
                      'merging', 'complete')),
  resumable INTEGER CHECK (resumable IS NULL OR resumable IN (0, 1)),
  etag TEXT,
  last_modified TEXT,
  mime_type TEXT,
  description TEXT NOT NULL DEFAULT '',
  user_agent TEXT,
  extra_headers TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(extra_headers)),
  max_connections INTEGER CHECK (max_connections IS NULL OR max_connections BETWEEN 1 AND 32),
  speed_limit_bps INTEGER CHECK (speed_limit_bps IS NULL OR speed_limit_bps > 0),
  error_code TEXT,
  error_message TEXT,
  retry_count INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  started_at INTEGER,
  completed_at INTEGER,
  last_try_at INTEGER,
  CHECK (size_bytes IS NULL OR downloaded_bytes <= size_bytes),
  CHECK (queue_id IS NULL OR queue_position IS NOT NULL),
  CHECK (status <> 'complete' OR completed_at IS NOT NULL)
);

CREATE INDEX downloads_category ON downloads(category_id);
CREATE INDEX downloads_queue_pos ON downloads(queue_id, queue_position);
CREATE INDEX downloads_media_stream ON downloads(media_stream_id);
CREATE INDEX downloads_site_login ON downloads(site_login_id);
CREATE INDEX downloads_status ON downloads(status, created_at);
CREATE INDEX downloads_created ON downloads(created_at);
CREATE INDEX downloads_completed ON downloads(completed_at);
CREATE INDEX downloads_file_name ON downloads(file_name COLLATE NOCASE);
-- No two unfinished downloads write the same name (any letter case) into one folder.
CREATE UNIQUE INDEX downloads_unique_target ON downloads(save_dir, file_name COLLATE NOCASE)
  WHERE status <> 'complete';

CREATE TABLE segments (
  id INTEGER PRIMARY KEY,
  download_id TEXT NOT NULL REFERENCES downloads(id) ON DELETE CASCADE,
  start_byte INTEGER NOT NULL CHECK (start_byte >= 0),
  end_byte INTEGER,
  downloaded_bytes INTEGER NOT NULL DEFAULT 0 CHECK (downloaded_bytes >= 0),
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'active', 'done', 'error')),
  updated_at INTEGER NOT NULL,
  CHECK (end_byte IS NULL OR end_byte >= start_byte),
  CHECK (end_byte IS NULL OR downloaded_bytes <= end_byte - start_byte + 1),
  UNIQUE (download_id, start_byte)
);

CREATE TABLE url_history (
  url TEXT PRIMARY KEY,
  used_at INTEGER NOT NULL
);

CREATE INDEX url_history_used ON url_history(used_at DESC);

CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL CHECK (json_valid(value)),
  updated_at INTEGER NOT NULL
);
)sql";

// Packages, the link grabber, rules, archives, site accounts, remote devices and watch folders.
// grabbed_links names rules and archive_sets names archive_passwords before those tables exist:
// SQLite resolves foreign keys when rows are written.
constexpr std::string_view kMigration2 = R"sql(
CREATE TABLE packages (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  save_dir TEXT NOT NULL,
  comment TEXT NOT NULL DEFAULT '',
  priority INTEGER NOT NULL DEFAULT 0 CHECK (priority BETWEEN -2 AND 2),
  password_enc BLOB,
  extract INTEGER CHECK (extract IS NULL OR extract IN (0, 1)),
  auto_start INTEGER NOT NULL DEFAULT 1 CHECK (auto_start IN (0, 1)),
  auto_folder INTEGER NOT NULL DEFAULT 1 CHECK (auto_folder IN (0, 1)),
  source TEXT NOT NULL DEFAULT 'manual'
    CHECK (source IN ('manual', 'paste', 'clipboard', 'browser', 'folder', 'remote', 'crawl')),
  stage TEXT NOT NULL DEFAULT 'grabber' CHECK (stage IN ('grabber', 'downloads')),
  category_id TEXT REFERENCES categories(id) ON DELETE SET NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE INDEX packages_stage_order ON packages(stage, priority DESC, sort_order);
CREATE INDEX packages_category ON packages(category_id);

CREATE TABLE grabbed_links (
  id TEXT PRIMARY KEY,
  package_id TEXT NOT NULL REFERENCES packages(id) ON DELETE CASCADE,
  url TEXT NOT NULL,
  url_key TEXT NOT NULL,
  name TEXT NOT NULL,
  size_bytes INTEGER CHECK (size_bytes IS NULL OR size_bytes >= 0),
  host TEXT NOT NULL,
  availability TEXT NOT NULL DEFAULT 'unknown'
    CHECK (availability IN ('unknown', 'checking', 'online', 'offline', 'temp_unavailable')),
  resumable INTEGER CHECK (resumable IS NULL OR resumable IN (0, 1)),
  error TEXT,
  page_url TEXT,
  referrer TEXT,
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  hidden_by TEXT REFERENCES rules(id) ON DELETE SET NULL,
  dup_of_download_id TEXT REFERENCES downloads(id) ON DELETE SET NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  checked_at INTEGER,
  created_at INTEGER NOT NULL
);

CREATE INDEX grabbed_package_order ON grabbed_links(package_id, sort_order);
CREATE INDEX grabbed_url_key ON grabbed_links(url_key);
CREATE INDEX grabbed_host_availability ON grabbed_links(host, availability);
CREATE INDEX grabbed_hidden ON grabbed_links(hidden_by);
CREATE INDEX grabbed_dup ON grabbed_links(dup_of_download_id);

CREATE TABLE rules (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('packager', 'filter', 'view')),
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  sort_order INTEGER NOT NULL DEFAULT 0,
  conditions TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(conditions)),
  actions TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(actions)),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE INDEX rules_kind_order ON rules(kind, enabled, sort_order);

ALTER TABLE downloads ADD COLUMN package_id TEXT REFERENCES packages(id) ON DELETE SET NULL;
ALTER TABLE downloads ADD COLUMN priority INTEGER NOT NULL DEFAULT 0
  CHECK (priority BETWEEN -2 AND 2);
ALTER TABLE downloads ADD COLUMN enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1));
ALTER TABLE downloads ADD COLUMN host TEXT;
ALTER TABLE downloads ADD COLUMN sort_order INTEGER NOT NULL DEFAULT 0;
ALTER TABLE downloads ADD COLUMN checksum_type TEXT
  CHECK (checksum_type IS NULL OR checksum_type IN ('crc32', 'md5', 'sha1', 'sha256'));
ALTER TABLE downloads ADD COLUMN checksum_value TEXT;
ALTER TABLE downloads ADD COLUMN checksum_ok INTEGER
  CHECK (checksum_ok IS NULL OR checksum_ok IN (0, 1));
ALTER TABLE downloads ADD COLUMN url_key TEXT;

CREATE INDEX downloads_package_order ON downloads(package_id, sort_order);
CREATE INDEX downloads_queue ON downloads(status, priority DESC, sort_order);
CREATE INDEX downloads_host ON downloads(host);
CREATE INDEX downloads_url_key ON downloads(url_key);

CREATE TABLE archive_sets (
  id TEXT PRIMARY KEY,
  package_id TEXT NOT NULL REFERENCES packages(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('zip', '7z', 'rar', 'tar', 'tgz', 'gz', 'bz2', 'xz')),
  name TEXT NOT NULL,
  first_part TEXT NOT NULL,
  parts TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(parts)),
  status TEXT NOT NULL DEFAULT 'waiting'
    CHECK (status IN ('waiting', 'extracting', 'done', 'failed', 'needs_password')),
  error TEXT CHECK (error IS NULL OR error IN ('wrong_password', 'missing_part', 'damaged',
                                               'disk_full', 'unsafe_path', 'too_large',
                                               'unsupported', 'io')),
  progress REAL NOT NULL DEFAULT 0 CHECK (progress BETWEEN 0 AND 1),
  extracted_to TEXT,
  password_id TEXT REFERENCES archive_passwords(id) ON DELETE SET NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE INDEX archive_sets_package ON archive_sets(package_id);
CREATE INDEX archive_sets_status ON archive_sets(status);
CREATE INDEX archive_sets_password ON archive_sets(password_id);

CREATE TABLE archive_passwords (
  id TEXT PRIMARY KEY,
  value_enc BLOB NOT NULL,
  hits INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0,
  last_used_at INTEGER,
  created_at INTEGER NOT NULL
);

CREATE INDEX archive_passwords_order ON archive_passwords(hits DESC, sort_order);

CREATE TABLE site_accounts (
  id TEXT PRIMARY KEY,
  host_pattern TEXT NOT NULL COLLATE NOCASE,
  username TEXT NOT NULL,
  keychain_ref TEXT,
  cookies_enc BLOB,
  auth_kind TEXT NOT NULL DEFAULT 'basic' CHECK (auth_kind IN ('basic', 'cookies')),
  status TEXT NOT NULL DEFAULT 'unchecked'
    CHECK (status IN ('unchecked', 'checking', 'valid', 'invalid', 'expired')),
  valid_until INTEGER,
  traffic_left INTEGER,
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  last_checked_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (host_pattern, username)
);

CREATE TABLE remote_devices (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  key_hash TEXT NOT NULL UNIQUE,
  paired_at INTEGER NOT NULL,
  last_seen_at INTEGER,
  revoked_at INTEGER
);

CREATE TABLE watch_folders (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  created_at INTEGER NOT NULL
);

-- Every download of an older store becomes its own package in the download list.
INSERT INTO packages (id, name, save_dir, source, stage, category_id, priority, sort_order,
                      created_at, updated_at)
  SELECT 'pkg-' || id, file_name, save_dir, 'manual', 'downloads', category_id, 0,
         row_number() OVER (ORDER BY created_at), created_at, updated_at
  FROM downloads;

UPDATE downloads SET package_id = 'pkg-' || id;

INSERT OR IGNORE INTO settings (key, value, updated_at) VALUES
  ('max_parallel_downloads', '3', 0),
  ('global_speed_limit_bps', 'null', 0),
  ('clipboard_watch', 'false', 0),
  ('grabber_auto_confirm', 'false', 0),
  ('grabber_auto_start', 'true', 0),
  ('grabber_check_online', 'true', 0),
  ('auto_extract', 'true', 0),
  ('delete_archive_after_extract', 'false', 0),
  ('extract_into_subfolder', 'true', 0),
  ('notify_on_finish', 'true', 0),
  ('remote_enabled', 'false', 0);
)sql";

// Links brought back from a filter stay visible.
constexpr std::string_view kMigration3 = R"sql(
ALTER TABLE grabbed_links ADD COLUMN filter_exempt INTEGER NOT NULL DEFAULT 0
  CHECK (filter_exempt IN (0, 1));

INSERT OR IGNORE INTO settings (key, value, updated_at)
  VALUES ('grabber_auto_confirm_delay_s', '5', 0);
)sql";

// Site accounts: the sealed secret, the check link, the cookies' browser and the last error.
constexpr std::string_view kMigration4 = R"sql(
ALTER TABLE site_accounts ADD COLUMN secret_enc BLOB;
ALTER TABLE site_accounts ADD COLUMN check_url TEXT;
ALTER TABLE site_accounts ADD COLUMN user_agent TEXT;
ALTER TABLE site_accounts ADD COLUMN last_error TEXT;
)sql";

// A grabbed link whose file already sits in its target folder.
constexpr std::string_view kMigration5 = R"sql(
ALTER TABLE grabbed_links ADD COLUMN on_disk TEXT;
)sql";

// Whether a package still has an unfinished download, asked after every completion: two seeks
// in place of a walk over the package's rows.
constexpr std::string_view kMigration6 = R"sql(
CREATE INDEX downloads_package_status ON downloads(package_id, status);
)sql";

// The queue's next download, picked after every job end: the packages that hold queued
// downloads found one seek each, and each one's first queued download by one more, in place of
// a sort of every queued download.
constexpr std::string_view kMigration7 = R"sql(
CREATE INDEX downloads_status_package ON downloads(status, package_id);
CREATE INDEX downloads_package_queue ON downloads(package_id, status, priority DESC, sort_order,
  created_at);
)sql";

// Which file each download made: its partial file's device, inode, birth time and inode
// generation, which the finished file keeps, so that no other file is ever taken for it. Rows of an
// earlier release have none; the engine notes theirs once, at its first start (found by
// downloads_unnoted). And the files of deleted downloads still to remove, listed in the transaction
// that deletes the rows, so that a process that ends before they are gone leaves them listed.
constexpr std::string_view kMigration8 = R"sql(
ALTER TABLE downloads ADD COLUMN file_dev INTEGER;
ALTER TABLE downloads ADD COLUMN file_ino INTEGER;
ALTER TABLE downloads ADD COLUMN file_born INTEGER;
ALTER TABLE downloads ADD COLUMN file_gen INTEGER;
CREATE INDEX downloads_unnoted ON downloads(id)
  WHERE file_ino IS NULL AND (status = 'complete' OR temp_path IS NOT NULL);

CREATE TABLE file_removals (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL,
  file_dev INTEGER NOT NULL,
  file_ino INTEGER NOT NULL,
  file_born INTEGER NOT NULL,
  file_gen INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
)sql";

// Order matters, because later scripts use what earlier ones made: kMigration3 and kMigration5
// alter grabbed_links, kMigration4 alters site_accounts, and kMigration6 and kMigration7 index
// downloads.package_id, all of which come from kMigration2. The scripts are not repeatable, as a
// second CREATE TABLE or ADD COLUMN of the same name fails in SQLite. An edit to an old script
// does not reach a store where it has already run, so a schema change belongs in a new entry at
// the end. Raise kSchemaVersion with it: a list longer than the array does not compile, while a
// shorter one silently leaves empty scripts at the end.
constexpr std::array<std::string_view, kSchemaVersion> kScripts = {
    kMigration1, kMigration2, kMigration3, kMigration4,
    kMigration5, kMigration6, kMigration7, kMigration8};

}  // namespace

// The reference and the views in it point to static data, so they stay valid for the life of the
// program and need no copy. Entry 0 is kMigration1, so a store that has had the first n scripts
// continues at index n: after three, the next is index 3, kMigration4. An entry can hold several
// statements, as kMigration3 does with its ALTER TABLE and INSERT, and sqlite3_prepare compiles
// only the first statement of a text, so whoever runs an entry has to carry on to its end.
const std::array<std::string_view, kSchemaVersion>& migration_scripts() {
  return kScripts;
}

}  // namespace ovik
