/*
 * Turns a download row into a Download and a Download into JSON. Rows are read strictly by column
 * position, and JSON is written by visiting the fields with their keys. One status table,
 * kDownloadStatuses, serves the row reader and the text conversions, so a status has the same word
 * in the store and in JSON.
 */
#include "store/download.hpp"

#include <type_traits>

#include "store/record_json.hpp"
#include "store/strict_row.hpp"

namespace ovik {

namespace {

template <typename J>
void write_download(J& j, const Download& d) {
  j = J::object();
  visit_download_fields(d, [&](const char* key, const auto& value) {
    using V = std::remove_cvref_t<decltype(value)>;
    // The branch is picked at compile time from the field's type: whatever offers has_value goes
    // through or_null, a status becomes its word, and the rest is assigned directly.
    if constexpr (requires { value.has_value(); })
      j[key] = or_null<J>(value);
    else if constexpr (std::is_same_v<V, DownloadStatus>)
      j[key] = std::string(download_status_text(value));
    else
      j[key] = value;
  });
}

}  // namespace

std::string_view download_status_text(DownloadStatus s) {
  return kDownloadStatuses.text(s);
}

std::optional<DownloadStatus> parse_download_status(std::string_view text) {
  return kDownloadStatuses.parse(text);
}

// The statement must be on a row whose SELECT lists the 30 columns in this order, 0 to 29; a
// column added in the middle shifts every index after it.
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
  // NULL leaves the field at its initial value; 0 gives false and any other integer true.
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
  d.retry_count = r.integer(28);
  d.retry_from = r.opt_integer(29);
  // One check covers all the reads above, so a row with a refused column yields its error and no
  // half-filled Download.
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
