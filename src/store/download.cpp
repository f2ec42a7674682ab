#include "store/download.hpp"

#include "store/record_json.hpp"
#include "store/strict_row.hpp"

namespace ovik {

namespace {

template <typename J>
void write_download(J& j, const Download& d) {
  j = J::object();
  j["id"] = d.id;
  j["url"] = d.url;
  j["finalUrl"] = or_null<J>(d.final_url);
  j["referrer"] = or_null<J>(d.referrer);
  j["pageUrl"] = or_null<J>(d.page_url);
  j["fileName"] = d.file_name;
  j["saveDir"] = d.save_dir;
  j["tempPath"] = or_null<J>(d.temp_path);
  j["categoryId"] = or_null<J>(d.category_id);
  j["queueId"] = or_null<J>(d.queue_id);
  j["sizeBytes"] = or_null<J>(d.size_bytes);
  j["downloadedBytes"] = d.downloaded_bytes;
  j["status"] = d.status;
  j["resumable"] = or_null<J>(d.resumable);
  j["etag"] = or_null<J>(d.etag);
  j["lastModified"] = or_null<J>(d.last_modified);
  j["mimeType"] = or_null<J>(d.mime_type);
  j["userAgent"] = or_null<J>(d.user_agent);
  j["packageId"] = or_null<J>(d.package_id);
  j["priority"] = d.priority;
  j["host"] = or_null<J>(d.host);
  j["description"] = d.description;
  j["maxConnections"] = or_null<J>(d.max_connections);
  j["errorCode"] = or_null<J>(d.error_code);
  j["errorMessage"] = or_null<J>(d.error_message);
  j["createdAt"] = d.created_at;
  j["startedAt"] = or_null<J>(d.started_at);
  j["completedAt"] = or_null<J>(d.completed_at);
}

}  // namespace

std::string_view download_status_text(DownloadStatus s) {
  return kDownloadStatuses.text(s);
}

std::optional<DownloadStatus> parse_download_status(std::string_view text) {
  return kDownloadStatuses.parse(text);
}

Result<Download> read_download(const Statement& st) {
  StrictRow r(st);
  Download d;
  d.id = r.text(0);
  d.url = r.text(1);
  d.final_url = r.opt_text(2);
  d.referrer = r.opt_text(3);
  d.page_url = r.opt_text(4);
  d.file_name = r.text(5);
  d.save_dir = r.text(6);
  d.temp_path = r.opt_text(7);
  d.category_id = r.opt_text(8);
  d.queue_id = r.opt_text(9);
  d.size_bytes = r.opt_integer(10);
  d.downloaded_bytes = r.integer(11);
  d.status = r.word(12, kDownloadStatuses);
  if (auto res = r.opt_integer(13)) d.resumable = *res != 0;
  d.etag = r.opt_text(14);
  d.last_modified = r.opt_text(15);
  d.mime_type = r.opt_text(16);
  d.description = r.text(17);
  d.max_connections = r.opt_integer(18);
  d.error_code = r.opt_text(19);
  d.error_message = r.opt_text(20);
  d.created_at = r.integer(21);
  d.started_at = r.opt_integer(22);
  d.completed_at = r.opt_integer(23);
  d.user_agent = r.opt_text(24);
  d.package_id = r.opt_text(25);
  d.priority = r.integer(26);
  d.host = r.opt_text(27);
  if (r.error()) return fail(*r.error());
  return d;
}

void to_json(nlohmann::ordered_json& j, const Download& d) {
  write_download(j, d);
}
void to_json(nlohmann::json& j, const Download& d) {
  write_download(j, d);
}

}  // namespace ovik
