#include "app/commands/downloads.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "app/commands/download_helpers.hpp"
#include "app/commands/probe.hpp"
#include "app/commands/progress_window.hpp"
#include "core/ids.hpp"
#include "core/unicode.hpp"
#include "engine/file_names.hpp"
#include "engine/own_files.hpp"
#include "engine/queue.hpp"
#include "engine/removals.hpp"
#include "engine/schedule.hpp"
#include "net/file_names.hpp"
#include "net/probe.hpp"
#include "store/categories.hpp"
#include "store/download_files.hpp"
#include "store/packages.hpp"
#include "store/settings.hpp"

namespace ovik::app {

namespace {

bool is_blank(std::string_view text) {
  return trim_unicode_space(text).empty();
}

// A folder the person can mean: a relative one would depend on where OVIK was started.
bool is_usable_folder(std::string_view dir) {
  return !is_blank(dir) && std::filesystem::path(dir).is_absolute();
}

AppError nameless() {
  return AppError::other("Give the file a name.");
}
AppError folderless() {
  return AppError::other("Choose a folder to save to.");
}

// A new download is written "paused", without an event, unless it starts at once (see
// NewDownloadRow::status).
DownloadStatus status_for_new(bool start_now) {
  return start_now ? DownloadStatus::Queued : DownloadStatus::Paused;
}

// A download as it leaves for the page: with when the schedule step will start it again.
Result<Download> for_page(const Engine& engine, Result<Download> d) {
  if (d) set_next_retries(engine, std::span(&*d, 1));
  return d;
}
// The lists also answer the final state of a job that the store refused, not its stale row.
Result<std::vector<Download>> for_page(Engine& engine, Result<std::vector<Download>> rows) {
  if (rows) {
    engine.overlay_unstored_states(*rows);
    set_next_retries(engine, *rows);
  }
  return rows;
}

// Tells the windows once, as it goes, that downloads joined the queue, when any did.
struct QueueNews {
  Engine& engine;
  bool joined = false;
  ~QueueNews() {
    if (joined) engine.events().emit("queue:changed", nullptr);
  }
};

// Takes a paused download's partial file along to its new name or folder. Where it cannot go
// (another file system, a taken name), it is removed and the download starts over, so that no
// partial file is left behind under a name the download no longer knows. Only the file the
// download made is moved or removed: another one at its path stays where it is.
Status move_partial_file(Db& db, const Download& before, const Download& after) {
  if (!before.temp_path) return {};
  namespace fs = std::filesystem;
  const fs::path from(*before.temp_path);
  const fs::path to = fs::path(after.save_dir) / (after.file_name + ".part");
  if (from == to) return {};
  auto noted = download_file_identity(db, after.id);
  if (!noted) return fail(noted.error());
  const auto found = regular_file_at(from);
  if (*noted && found && same_file(**noted, found->id)) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
      return set_download_temp_path(db, after.id, to.string());
    (void)remove_own_file(from, **noted);
  }
  return forget_download_partial(db, after.id);
}

}  // namespace

std::optional<std::string> custom_user_agent(Db& db) {
  auto text = setting_string(db, "user_agent");
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_unicode_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<Download> add_download(const EnginePtr& engine, const NewDownload& in) {
  Db& db = *engine->db();
  if (auto url = parse_http_url(in.url); !url) return fail(url.error());
  std::string name = sanitize_file_name(in.file_name);
  if (name.empty()) return fail(nameless());
  if (!is_usable_folder(in.save_dir)) return fail(folderless());

  std::optional<PendingCatch> caught;
  if (in.catch_id) caught = engine->take_catch(*in.catch_id);

  const std::string id = new_id();
  auto free_name = unique_target_name(name, in.save_dir, db);
  if (!free_name) return fail(free_name.error());

  NewDownloadRow row;
  row.id = id;
  row.url = std::string(trim_unicode_space(in.url));
  row.final_url = in.final_url;
  row.file_name = *free_name;
  row.save_dir = in.save_dir;
  row.category_id = in.category_id;
  row.description = in.description.value_or("");
  row.size_bytes = in.size_bytes;
  row.resumable = in.resumable;
  row.etag = in.etag;
  row.last_modified = in.last_modified;
  row.mime_type = in.mime_type;
  row.status = status_for_new(in.start_now);
  if (caught) {
    row.referrer = caught->referrer;
    row.page_url = caught->page_url;
    row.user_agent = caught->user_agent;
  }
  // Read before the row is written: the store lock is not re-entrant.
  if (!row.user_agent) row.user_agent = custom_user_agent(db);

  NewPackage package;
  package.name = *free_name;
  package.save_dir = in.save_dir;
  package.stage = PackageStage::Downloads;
  package.source = caught ? LinkSource::Browser : LinkSource::Manual;
  package.category_id = in.category_id;
  package.auto_folder = false;
  // The package and its one download are written together, so a refused row leaves no empty
  // package behind.
  auto written = create_package_with_downloads(db, package, {row});
  if (!written) return fail(written.error());

  engine->set_download_cookies(id, caught ? caught->cookies : std::nullopt);
  if (in.start_now) {
    // A download that waits for a slot is announced like one that starts: every window's list
    // and queue learn of it.
    auto waits = start_added_download(engine, id);
    if (!waits) return fail(waits.error());
    if (*waits) engine->events().emit("queue:changed", nullptr);
  }
  return for_page(*engine, get_download(db, id));
}

void discard_catch(Engine& engine, const std::string& catch_id) {
  (void)engine.take_catch(catch_id);  // taking it drops it: what it held is not needed
}

void discard_catches(Engine& engine, const std::vector<std::string>& catch_ids) {
  (void)engine.drop_catches(catch_ids);  // ids already gone are fine: the count is not needed
}

Result<AddLinksResult> add_links(const EnginePtr& engine, const std::vector<LinkToAdd>& links,
                                 bool start_now) {
  // Nothing picked would leave only an empty package "Links (0)" behind.
  if (links.empty()) return fail(AppError::other("Pick at least one link to add."));
  Db& db = *engine->db();
  auto categories = list_categories(db);
  if (!categories) return fail(categories.error());
  auto fallback = default_category(*categories);
  if (!fallback) return fail(fallback.error());
  NewPackage package;
  package.name = fmt::format("Links ({})", links.size());
  package.save_dir = fallback->default_dir;
  package.stage = PackageStage::Downloads;
  package.source = LinkSource::Browser;
  package.auto_folder = true;  // each file goes to its own category's folder
  auto package_id = create_package(db, package);
  if (!package_id) return fail(package_id.error());

  AddLinksResult result;
  QueueNews news{*engine};
  // A hand-over of thousands: their state events go out together, before the queue's news.
  Engine::StateBatch batch(*engine);
  for (size_t i = 0; i < links.size(); ++i) {
    const LinkToAdd& item = links[i];
    auto caught = engine->take_catch(item.catch_id);
    if (!caught) {
      result.failed.push_back(item.file_name.value_or(""));
      continue;
    }
    // A given name that leaves nothing once made safe is replaced like a missing one.
    std::string name = item.file_name ? sanitize_file_name(*item.file_name) : std::string();
    if (name.empty()) name = sanitize_file_name(file_name_from_url(caught->url));
    if (name.empty()) name = "download";

    std::optional<Category> category = category_for_file(*categories, name);
    if (!category) category = *fallback;

    const std::string id = new_id();
    // Rows inserted earlier in this call are unfinished downloads of the folder, so the
    // store-aware rule keeps two equal names apart.
    auto free_name = unique_target_name(name, category->default_dir, db);
    NewDownloadRow row;
    row.id = id;
    row.url = caught->url;
    row.file_name = free_name ? *free_name : name;
    row.save_dir = category->default_dir;
    row.category_id = category->id;
    row.referrer = caught->referrer;
    row.page_url = caught->page_url;
    row.user_agent = caught->user_agent;
    row.package_id = *package_id;
    row.sort_order = static_cast<int64_t>(i);
    row.status = status_for_new(start_now);
    if (!free_name || !insert_download(db, row)) {
      result.failed.push_back(name);
      continue;
    }
    engine->set_download_cookies(id, caught->cookies);
    if (start_now) {
      // Those that wait for a slot are announced as those that start are.
      auto waits = start_added_download(engine, id);
      if (!waits) return fail(waits.error());
      news.joined = news.joined || *waits;
    }
    ++result.added;
  }
  return result;
}

Result<Download> refresh_download(const EnginePtr& engine, const std::string& id,
                                  const std::string& catch_id) {
  auto caught = engine->take_catch(catch_id);
  if (!caught)
    return fail(
        AppError::other("That link is no longer available. Click it in the browser again."));
  stop_download_and_wait(engine, id);
  Db& db = *engine->db();
  if (auto s = refresh_download_url(db, id, caught->url, caught->referrer, caught->page_url,
                                    caught->user_agent);
      !s)
    return fail(s.error());
  engine->set_download_cookies(id, caught->cookies);
  if (auto s = start_download(engine, id); !s) return fail(s.error());
  return for_page(*engine, get_download(db, id));
}

Result<Download> patch_download(const EnginePtr& engine, const std::string& id,
                                const DownloadPatch& patch) {
  const bool moves = patch.file_name || patch.save_dir || patch.url;
  if (engine->is_download_running(id) && moves)
    return fail(AppError::other("Pause the download before changing its name, folder or link."));
  if (patch.url) {
    if (auto url = parse_http_url(*patch.url); !url) return fail(url.error());
  }
  // The job writes to and the delete removes save_dir/file_name: both get the checks a new
  // download gets.
  DownloadPatch checked = patch;
  if (checked.file_name) {
    checked.file_name = sanitize_file_name(*checked.file_name);
    if (checked.file_name->empty()) return fail(nameless());
  }
  if (checked.save_dir && !is_usable_folder(*checked.save_dir)) return fail(folderless());
  Db& db = *engine->db();
  auto before = get_download(db, id);
  if (!before) return fail(before.error());
  const bool renamed = checked.file_name && *checked.file_name != before->file_name;
  const bool moved = checked.save_dir && *checked.save_dir != before->save_dir;
  // A finished file stays where it was written; a changed path would point the delete with
  // files at whatever else lies there.
  if (before->status == DownloadStatus::Complete && (renamed || moved))
    return fail(AppError::other("A finished download can't be renamed or moved."));
  if (auto s = update_download(db, id, checked); !s) return fail(s.error());
  auto after = get_download(db, id);
  if (!after) return fail(after.error());
  if (renamed || moved) {
    if (auto s = move_partial_file(db, *before, *after); !s) return fail(s.error());
    return for_page(*engine, get_download(db, id));
  }
  return for_page(*engine, std::move(after));
}

Status set_priority(Engine& engine, const std::vector<std::string>& ids, int64_t priority) {
  if (priority < -2 || priority > 2) return fail(AppError::other("Unknown priority."));
  if (auto s = set_downloads_priority(*engine.db(), ids, priority); !s) return s;
  engine.events().emit("queue:changed", nullptr);
  return {};
}

Status delete_downloads(const EnginePtr& engine, const std::vector<std::string>& ids,
                        bool delete_files) {
  // Every job among them ends first; then the rows go, kDeleteRowsPerCommit to a transaction,
  // each at a moment when no job can start (write_without_jobs). A queued one of them may have
  // been started meanwhile by the queue, as the others' jobs ended: it is stopped and deleted
  // in a second round, and stopped it stays paused, which the queue never starts again.
  std::vector<Download> gone;
  std::optional<AppError> stopped;
  std::vector<std::string> left = ids;
  for (int round = 0; round < 2 && !left.empty() && !stopped; ++round) {
    for (const auto& id : left) stop_download_and_wait(engine, id);
    std::vector<std::string> again;
    for (size_t at = 0; at < left.size() && !stopped; at += kDeleteRowsPerCommit) {
      const std::vector<std::string> chunk(
          left.begin() + at, left.begin() + std::min(left.size(), at + kDeleteRowsPerCommit));
      auto s =
          engine->write_without_jobs(chunk, [&](const std::set<std::string>& running) -> Status {
            std::vector<std::string> now;
            for (const auto& id : chunk)
              (round == 0 && running.contains(id) ? again : now).push_back(id);
            auto deleted = ovik::delete_downloads(*engine->db(), now, delete_files);
            if (!deleted) return fail(deleted.error());
            std::ranges::move(deleted->rows, std::back_inserter(gone));
            stopped = std::move(deleted->stopped);
            return {};
          });
      if (!s) stopped = s.error();
    }
    left = std::move(again);
  }
  // The rows are gone, and with them the store listed their files (every partial file, and the
  // finished files when asked): they go after the answer, in that order.
  for (const Download& d : gone) engine->set_download_cookies(d.id, std::nullopt);
  engine->removals().remove_listed(*engine);
  if (stopped) return fail(*stopped);
  return {};
}

Status open_download_file(AppHandle& app, Engine& engine, const std::string& id) {
  auto d = get_download(*engine.db(), id);
  if (!d) return fail(d.error());
  if (d->status != DownloadStatus::Complete)
    return fail(AppError::other("The file isn't finished yet."));
  if (auto r = app.open_path(download_file_path(*d)); !r) return fail(AppError::other(r.error()));
  return {};
}

Status reveal_download_file(AppHandle& app, Engine& engine, const std::string& id) {
  auto d = get_download(*engine.db(), id);
  if (!d) return fail(d.error());
  std::string target = d->status == DownloadStatus::Complete ? download_file_path(*d) : d->save_dir;
  if (auto r = app.reveal_path(target); !r) return fail(AppError::other(r.error()));
  return {};
}

// The most downloads one page of the list holds: a few megabytes of answer at most.
constexpr int64_t kListPageMost = 5000;

void register_download_commands(CommandTable& t) {
  using E = Managed<Engine>;
  t.add("download_add", Runs::Task, {"input"},
        [](NewDownload input, E e) { return add_download(e.ptr, input); });
  t.add("catch_discard", Runs::Main, {"catchId"},
        [](std::string catch_id, E e) { discard_catch(*e, catch_id); });
  t.add("catch_discard_many", Runs::Main, {"catchIds"},
        [](std::vector<std::string> catch_ids, E e) { discard_catches(*e, catch_ids); });
  t.add("download_add_links", Runs::Task, {"links", "startNow"},
        [](std::vector<LinkToAdd> links, bool start_now, E e) {
          return add_links(e.ptr, links, start_now);
        });
  t.add("download_refresh", Runs::Task, {"id", "catchId"},
        [](std::string id, std::string catch_id, E e) {
          return refresh_download(e.ptr, id, catch_id);
        });
  // Lists run as tasks: a list of many thousands is read and written out off the main thread.
  t.add("download_list", Runs::Task, {},
        [](E e) { return for_page(*e, list_downloads(*e->db())); });
  // The list a page at a time, so that no answer is the whole of a long list: from the start
  // without a cursor, else after the download of that created time and id.
  t.add("download_list_page", Runs::Task, {"afterCreatedAt", "afterId", "limit"},
        [](std::optional<int64_t> after_created_at, std::optional<std::string> after_id,
           int64_t limit, E e) {
          std::optional<ListCursor> after;
          if (after_created_at && after_id) after = ListCursor{*after_created_at, *after_id};
          return for_page(
              *e, list_downloads_page(*e->db(), after, std::min<int64_t>(limit, kListPageMost)));
        });
  t.add("download_list_by_ids", Runs::Task, {"ids"}, [](std::vector<std::string> ids, E e) {
    return for_page(*e, list_downloads_by_ids(*e->db(), ids));
  });
  t.add("download_get", Runs::Main, {"id"}, [](std::string id, E e) -> Result<DownloadDetail> {
    auto d = for_page(*e, get_download(*e->db(), id));
    if (!d) return fail(d.error());
    auto segments = list_segments(*e->db(), id);
    if (!segments) return fail(segments.error());
    return DownloadDetail{std::move(*d), std::move(*segments)};
  });
  t.add("download_update", Runs::Main, {"id", "patch"},
        [](std::string id, DownloadPatch patch, E e) { return patch_download(e.ptr, id, patch); });
  t.add("download_start", Runs::Main, {"ids"},
        [](std::vector<std::string> ids, E e) { return start_downloads(e.ptr, ids); });
  t.add("download_pause", Runs::Main, {"ids"},
        [](std::vector<std::string> ids, E e) { return pause_downloads(e.ptr, ids); });
  t.add("download_stop_all", Runs::Main, {}, [](E e) { stop_all_downloads(e.ptr); });
  t.add("download_set_priority", Runs::Main, {"ids", "priority"},
        [](std::vector<std::string> ids, int64_t priority, E e) {
          return set_priority(*e, ids, priority);
        });
  t.add("download_delete", Runs::Task, {"ids", "deleteFiles"},
        [](std::vector<std::string> ids, bool delete_files, App app, E e) {
          auto deleted = delete_downloads(e.ptr, ids, delete_files);
          if (app.handle) close_progress_windows_of_deleted(*app.handle, *e, ids);
          return deleted;
        });
  t.add("file_open", Runs::Main, {"id"}, [](std::string id, App app, E e) -> Status {
    if (!app.handle) return fail(AppError::other("no desktop opener"));
    return open_download_file(*app.handle, *e, id);
  });
  t.add("file_reveal", Runs::Main, {"id"}, [](std::string id, App app, E e) -> Status {
    if (!app.handle) return fail(AppError::other("no desktop opener"));
    return reveal_download_file(*app.handle, *e, id);
  });
}

}  // namespace ovik::app
