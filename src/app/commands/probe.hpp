// What is known about a link before it becomes a download: the probe command, the ProbeResult
// record in its two JSON forms (a reply in field order, an event payload with sorted keys), and
// the two rules that file a name under a category. Nothing here stores anything or emits an
// event; build_probe_result only reads the store and never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "bridge/protocol.hpp"
#include "core/error.hpp"
#include "engine/engine.hpp"
#include "grabber/category_choice.hpp"
#include "net/probe.hpp"
#include "store/categories.hpp"
#include "store/download.hpp"

namespace ovik::app {

struct ProbeResult {
  std::string url;  // trimmed
  std::string final_url;
  std::string file_name;
  std::optional<int64_t> size_bytes;
  bool resumable = false;
  std::optional<std::string> mime_type;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::string category_id;            // "" without any category
  std::string save_dir;               // the category's default folder, "" without any category
  std::optional<int64_t> free_bytes;  // never measured: always null
  std::optional<std::string> catch_id;
  std::optional<std::string> page_url;
  std::optional<Download> refresh_candidate;
  std::optional<std::string> probe_error;
};

// The reply form: the fifteen keys in field order, a Download inside in its own key order.
void to_json(nlohmann::ordered_json& j, const ProbeResult& r);
// The event form (catch:incoming): the same keys and values, sorted.
nlohmann::json probe_result_to_value(const ProbeResult& r);

// Turns a probe outcome (and the browser's message, for a catch: its file name, size, type and
// page) into a ProbeResult with the suggested category and folder and the unfinished download
// the link could continue.
ProbeResult build_probe_result(Engine& engine, std::string_view url,
                               const Result<ProbeInfo>& outcome, const bridge::CatchMsg* report,
                               std::optional<std::string> catch_id);

// The body of download_probe: the probe's failure is the command's failure. Blocks for the
// probe; runs as a task.
Result<ProbeResult> probe_link(Engine& engine, const std::string& url);

// The name download_add would give a new download: `file_name` is the name made safe, and
// `taken` says it had to be numbered because the file, its partial file or another unfinished
// download in the folder holds the safe name.
struct FreeName {
  std::string file_name;
  bool taken = false;
};
void to_json(nlohmann::ordered_json& j, const FreeName& f);

// The body of download_free_name, for a new download of `file_name` in `save_dir`. A name or
// folder that add would refuse comes back made safe only, not taken (add says what is wrong).
// Looks at the disk and the store; writes nothing.
Result<FreeName> free_name_for(Engine& engine, const std::string& file_name,
                               const std::string& save_dir);

void register_probe_commands(CommandTable& table);

}  // namespace ovik::app
