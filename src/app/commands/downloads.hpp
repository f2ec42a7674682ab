// The download commands of the front end: adding one link after its probe, adding a batch of
// browser catches, continuing an unfinished download with a fresh link, and managing the list
// (read, edit, start, pause, stop, prioritise, delete, open, reveal). The bodies check their
// input, write through the store and start or stop through the engine's queue; the events of
// a start or a stop come from there. Any thread may call them; add, add-links, refresh and
// delete run as tasks (refresh and delete wait for a job to end), and so do the two lists
// (thousands of records are read and written out off the main thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/app_handle.hpp"
#include "app/dispatcher.hpp"
#include "core/error.hpp"
#include "engine/engine.hpp"
#include "store/download.hpp"
#include "store/downloads.hpp"
#include "store/segments.hpp"

namespace ovik::app {

// The argument of download_add: a probed link as the new-download dialog confirms it.
struct NewDownload {
  std::string url;
  std::optional<std::string> final_url;
  std::string file_name;
  std::string save_dir;
  std::optional<std::string> category_id;
  std::optional<std::string> description;
  std::optional<int64_t> size_bytes;
  std::optional<bool> resumable;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<std::string> mime_type;
  bool start_now = false;
  std::optional<std::string> catch_id;
};

// One picked catch of a batch.
struct LinkToAdd {
  std::string catch_id;
  std::optional<std::string> file_name;
};

struct AddLinksResult {
  uint64_t added = 0;
  std::vector<std::string> failed;  // per item not added, in item order
};

struct DownloadDetail {
  Download download;
  std::vector<SegmentRow> segments;  // by start byte
};

// Checks link, name and folder, makes the name safe and free, files the download in a package
// of its own, hands over the catch's cookies, and starts it or leaves it paused.
Result<Download> add_download(const EnginePtr& engine, const NewDownload& input);
// Drops a pending catch with its cookies; an unknown id changes nothing.
void discard_catch(Engine& engine, const std::string& catch_id);
// The same for many at once, under one lock (the links dialog lets a whole hand-over go).
void discard_catches(Engine& engine, const std::vector<std::string>& catch_ids);
// One package "Links (n)" for the batch, one download per still-pending catch, each in the
// folder of the category its name suggests.
Result<AddLinksResult> add_links(const EnginePtr& engine, const std::vector<LinkToAdd>& links,
                                 bool start_now);
// Moves a pending catch's link, referrer, page, user agent and cookies onto an unfinished
// download and starts it again. Waits (about 10 s at most) for a running job to end.
Result<Download> refresh_download(const EnginePtr& engine, const std::string& id,
                                  const std::string& catch_id);

// A name, folder, link, note or category for a download; name, folder and link only while it
// does not run. The name is made safe; an empty name or a blank folder is refused.
Result<Download> patch_download(const EnginePtr& engine, const std::string& id,
                                const DownloadPatch& patch);
Status set_priority(Engine& engine, const std::vector<std::string>& ids, int64_t priority);
// Stops each download and deletes the rows, kDeleteRowsPerCommit to a transaction; ids that no
// longer exist are skipped. Each transaction also lists the rows' partial files (and with
// `delete_files` their finished files) for removal, which the engine's FileRemovals carries out
// after this returns, or the next start when the process ends first. Only the files the
// downloads made go. Waits (about 10 s at most each) for running jobs to end.
//
// A transaction holds the store for its rows (the window's commands wait meanwhile), and each
// commit is a sync of the store's log: a few hundred rows take tens of milliseconds, a commit
// per row made 2,000 take seconds.
inline constexpr size_t kDeleteRowsPerCommit = 250;
Status delete_downloads(const EnginePtr& engine, const std::vector<std::string>& ids,
                        bool delete_files);
Status open_download_file(AppHandle& app, Engine& engine, const std::string& id);
Status reveal_download_file(AppHandle& app, Engine& engine, const std::string& id);

// The setting user_agent when it holds a non-blank text, trimmed; none otherwise.
std::optional<std::string> custom_user_agent(Db& db);

void register_download_commands(CommandTable& table);

// A download in the list answers, written field by field (a list of many thousands builds no
// JSON tree): the same text as its ordered JSON form.
template <>
struct JsonWriter<Download> {
  static void append(std::string& out, const Download& d) {
    out += '{';
    bool first = true;
    visit_download_fields(d, [&](const char* key, const auto& value) {
      if (!first) out += ',';
      first = false;
      out += '"';
      out += key;
      out += "\":";
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, DownloadStatus>)
        append_json_string(out, download_status_text(value));
      else
        append_json(out, value);
    });
    out += '}';
  }
};

template <>
struct Record<NewDownload> {
  static constexpr std::string_view name = "NewDownload";
  static constexpr auto fields = std::make_tuple(
      field("url", &NewDownload::url), field("finalUrl", &NewDownload::final_url),
      field("fileName", &NewDownload::file_name), field("saveDir", &NewDownload::save_dir),
      field("categoryId", &NewDownload::category_id),
      field("description", &NewDownload::description), field("sizeBytes", &NewDownload::size_bytes),
      field("resumable", &NewDownload::resumable), field("etag", &NewDownload::etag),
      field("lastModified", &NewDownload::last_modified),
      field("mimeType", &NewDownload::mime_type), field("startNow", &NewDownload::start_now),
      field("catchId", &NewDownload::catch_id));
};

template <>
struct Record<LinkToAdd> {
  static constexpr std::string_view name = "LinkToAdd";
  static constexpr auto fields = std::make_tuple(field("catchId", &LinkToAdd::catch_id),
                                                 field("fileName", &LinkToAdd::file_name));
};

template <>
struct Record<AddLinksResult> {
  static constexpr std::string_view name = "AddLinksResult";
  static constexpr auto fields = std::make_tuple(field("added", &AddLinksResult::added),
                                                 field("failed", &AddLinksResult::failed));
};

template <>
struct Record<DownloadDetail> {
  static constexpr std::string_view name = "DownloadDetail";
  static constexpr auto fields = std::make_tuple(field("download", &DownloadDetail::download),
                                                 field("segments", &DownloadDetail::segments));
};

template <>
struct Record<DownloadPatch> {
  static constexpr std::string_view name = "DownloadPatch";
  static constexpr auto fields = std::make_tuple(
      field("fileName", &DownloadPatch::file_name), field("saveDir", &DownloadPatch::save_dir),
      field("url", &DownloadPatch::url), field("description", &DownloadPatch::description),
      field("categoryId", &DownloadPatch::category_id));
};

}  // namespace ovik::app
