#include "app/commands/probe.hpp"

#include <filesystem>

#include "core/unicode.hpp"
#include "engine/file_names.hpp"
#include "engine/schedule.hpp"
#include "net/file_names.hpp"
#include "net/site_login.hpp"
#include "store/downloads.hpp"
#include "store/record_json.hpp"

namespace ovik::app {

namespace {

template <typename J>
void write_probe_result(J& j, const ProbeResult& r) {
  j = J::object();
  j["url"] = r.url;
  j["finalUrl"] = r.final_url;
  j["fileName"] = r.file_name;
  j["sizeBytes"] = or_null<J>(r.size_bytes);
  j["resumable"] = r.resumable;
  j["mimeType"] = or_null<J>(r.mime_type);
  j["etag"] = or_null<J>(r.etag);
  j["lastModified"] = or_null<J>(r.last_modified);
  j["categoryId"] = r.category_id;
  j["saveDir"] = r.save_dir;
  j["freeBytes"] = or_null<J>(r.free_bytes);
  j["catchId"] = or_null<J>(r.catch_id);
  j["pageUrl"] = or_null<J>(r.page_url);
  j["refreshCandidate"] = or_null<J>(r.refresh_candidate);
  j["probeError"] = or_null<J>(r.probe_error);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ProbeResult& r) {
  write_probe_result(j, r);
}

nlohmann::json probe_result_to_value(const ProbeResult& r) {
  nlohmann::json j;
  write_probe_result(j, r);
  return j;
}

ProbeResult build_probe_result(Engine& engine, std::string_view url,
                               const Result<ProbeInfo>& outcome, const bridge::CatchMsg* report,
                               std::optional<std::string> catch_id) {
  Db& db = *engine.db();
  std::vector<Category> categories;
  if (auto listed = list_categories(db)) categories = std::move(*listed);

  ProbeResult r;
  if (outcome) {
    r.final_url = outcome->final_url;
    r.file_name = outcome->file_name;
    r.size_bytes = outcome->size;
    r.resumable = outcome->resumable;
    r.mime_type = outcome->content_type;
    r.etag = outcome->etag;
    r.last_modified = outcome->last_modified;
  } else {
    r.final_url = std::string(url);
    r.file_name = file_name_from_url(url);
    r.probe_error = outcome.error().message();
  }

  if (report) {
    if (report->file_name) {
      std::string safe = sanitize_file_name(*report->file_name);
      // The server's name wins only when it is a real name with an extension.
      bool weak = r.file_name == "download" || !file_extension(r.file_name) || !outcome;
      if (!safe.empty() && weak) r.file_name = std::move(safe);
    }
    if (!r.size_bytes && report->size && *report->size > 0) r.size_bytes = report->size;
    if (!r.mime_type) r.mime_type = report->mime;
    r.page_url = report->page_url;
  }

  std::optional<Category> category = category_for_file(categories, r.file_name);
  if (!category) {
    if (auto d = default_category(categories)) category = std::move(*d);
  }

  if (auto twin = find_resumable_download(db, r.file_name, r.size_bytes)) {
    r.refresh_candidate = std::move(*twin);
    if (r.refresh_candidate) set_next_retries(engine, std::span(&*r.refresh_candidate, 1));
  }

  r.url = std::string(trim_unicode_space(url));
  if (category) {
    r.category_id = category->id;
    r.save_dir = category->default_dir;
  }
  r.catch_id = std::move(catch_id);
  return r;
}

Result<ProbeResult> probe_link(Engine& engine, const std::string& url) {
  HttpClient client = engine.current_http_client();
  // Only what the site login of the link's host brings; no user agent of our own.
  const RequestOptions options = apply_site_auth(*engine.db(), trim_unicode_space(url), {});
  auto info = probe_url(client, url, options);
  if (!info) return fail(info.error());
  return build_probe_result(engine, url, info, nullptr, std::nullopt);
}

void to_json(nlohmann::ordered_json& j, const FreeName& f) {
  j = {{"fileName", f.file_name}, {"taken", f.taken}};
}

Result<FreeName> free_name_for(Engine& engine, const std::string& file_name,
                               const std::string& save_dir) {
  FreeName out{sanitize_file_name(file_name), false};
  if (out.file_name.empty() || trim_unicode_space(save_dir).empty() ||
      !std::filesystem::path(save_dir).is_absolute())
    return out;
  auto free = unique_target_name(out.file_name, save_dir, *engine.db());
  if (!free) return fail(free.error());
  out.taken = *free != out.file_name;
  out.file_name = std::move(*free);
  return out;
}

void register_probe_commands(CommandTable& table) {
  table.add("download_probe", Runs::Network, {"url"},
            [](std::string url, Managed<Engine> engine) { return probe_link(*engine, url); });
  table.add("download_free_name", Runs::Task, {"fileName", "saveDir"},
            [](std::string file_name, std::string save_dir, Managed<Engine> engine) {
              return free_name_for(*engine, file_name, save_dir);
            });
}

}  // namespace ovik::app
