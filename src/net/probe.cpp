/*
 * Asks a web server about a link before a download: the link is checked, a request for its first
 * byte alone is built and sent through HttpClient, and the answer's status and headers become a
 * ProbeInfo. Header values pass two filters, one on the way out that drops bytes able to split a
 * header line, and one on the way in that treats unprintable values as absent. A missing or
 * unreadable size, type or validator therefore leaves its field unset and does not fail the probe.
 * The functions keep no state between calls.
 */
#include "net/probe.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "net/file_names.hpp"
#include "store/vault.hpp"

namespace ovik {
namespace {

// Drops the bytes and puts nothing in their place, so "a\r\nb" becomes "ab" and a value stays on
// one header line.
std::string without_line_breaks(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  }
  return out;
}

std::string_view trim_blank(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// A decimal integer with an optional sign; a negative size is no size.
std::optional<int64_t> parse_size(std::string_view s) {
  // std::from_chars accepts a minus but no plus, so the plus is taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "12x"; a number too large for int64_t comes back
  // as an error in ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

void add_header(HttpRequest& req, std::string name, std::string_view value,
                bool sensitive = false) {
  req.headers.push_back({std::move(name), without_line_breaks(value), sensitive});
}

}  // namespace

Result<Url> parse_http_url(std::string_view text) {
  auto url = parse_url(trim_unicode_space(text));
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host ||
      !is_usable_host(*url->host)) {
    return fail(AppError::invalid_url());
  }
  return *url;
}

bool is_safe_header_value(std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void apply_request_options(HttpRequest& req, const RequestOptions& o) {
  if (o.referrer && !o.referrer->empty()) add_header(req, "Referer", *o.referrer);
  if (o.user_agent && !o.user_agent->empty()) add_header(req, "User-Agent", *o.user_agent);
  if (o.cookie_header && !o.cookie_header->empty()) add_header(req, "Cookie", *o.cookie_header);
  if (o.basic_login) {
    // The colon is there even without a password: user "ann" alone is encoded as "ann:".
    std::string pair = o.basic_login->username + ":";
    if (o.basic_login->password) pair += *o.basic_login->password;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(pair.data()),
                                         pair.size());
    add_header(req, "Authorization", "Basic " + base64_encode(bytes), true);
  }
}

// One byte outside printable ASCII and tab discards the whole value, so callers can't tell an
// absent header from an unreadable or blank one.
std::optional<std::string> header_text(const HttpHeaders& headers, std::string_view name) {
  const std::string* raw = headers.first(name);
  if (raw == nullptr) return std::nullopt;
  for (unsigned char c : *raw) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  const std::string_view v = trim_blank(*raw);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::optional<int64_t> content_range_total(const HttpHeaders& headers) {
  const auto text = header_text(headers, "Content-Range");
  if (!text) return std::nullopt;
  std::string_view total = *text;
  if (const auto slash = total.rfind('/'); slash != std::string_view::npos) {
    total = total.substr(slash + 1);
  }
  return parse_size(trim_blank(total));
}

Result<ProbeInfo> probe_url(const HttpClient& client, std::string_view link,
                            const RequestOptions& options, std::stop_token stop,
                            std::string* answered_by) {
  if (answered_by) answered_by->clear();
  auto url = parse_http_url(link);
  if (!url) return fail(url.error());
  HttpRequest req;
  req.url = url->href();
  apply_request_options(req, options);
  req.range = "0-0";
  req.head_only = true;
  // One deadline for the whole probe, redirects included: as long as one request may take to
  // connect and be answered.
  req.deadline = client.now() + client.limits().connect + client.limits().read;

  auto head = client.fetch_head(req, stop);
  if (!head) return fail(head.error());
  // Set before the status is judged, so the caller learns which address answered even when the
  // probe then fails on its status.
  if (answered_by) *answered_by = head->final_url.empty() ? req.url : head->final_url;
  const int status = head->status;
  if (status == 401 || status == 403 || status == 410) {
    return fail(AppError::needs_refresh(static_cast<uint16_t>(status)));
  }
  if (status < 200 || status > 299) return fail(AppError::http(static_cast<uint16_t>(status)));

  ProbeInfo info;
  info.final_url = head->final_url.empty() ? req.url : head->final_url;
  if (auto answered = parse_url(info.final_url)) info.final_url = answered->href();
  // A 206 carries just the requested byte, so its Content-Length would be 1 and the full size has
  // to come from Content-Range. Any other success is taken as the whole file, with Content-Length
  // as its size and resumable left as it was.
  if (status == 206) {
    info.size = content_range_total(head->headers);
    info.resumable = true;
  } else if (auto length = header_text(head->headers, "Content-Length")) {
    info.size = parse_size(*length);
  }
  // Sizes travel to the window as JSON numbers, exact only up to 2^53 - 1 bytes (8 PiB, far
  // beyond any real file); a larger one is the server's mistake, told as such.
  if (info.size && *info.size > kMaxExactSize)
    return fail(AppError::network_sentence(fmt::format(
        "The server gave a size of {} bytes for this file, which can't be right.", *info.size)));
  if (auto type = header_text(head->headers, "Content-Type")) {
    // Cuts parameters off: "text/html; charset=utf-8" becomes "text/html". With no semicolon, find
    // gives npos and substr keeps everything.
    info.content_type = std::string(trim_blank(std::string_view(*type).substr(0, type->find(';'))));
  }
  // Needs final_url and content_type already filled in, as both are passed along with the headers.
  info.file_name = file_name_from_response(head->headers, info.final_url, info.content_type);
  info.etag = header_text(head->headers, "ETag");
  info.last_modified = header_text(head->headers, "Last-Modified");
  return info;
}

}  // namespace ovik
