// Link checks and probing: whether a text is a usable web link, the extras one request carries
// (RequestOptions), and probe_url, the one cheap request (GET with Range "bytes=0-0") that
// learns a link's final address, name, size, type, validators and resumability.
// Nothing here stores anything or emits events; every outcome goes back to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/url.hpp"
#include "net/http.hpp"

namespace ovik {

// An absolute http or https URL with a usable host (is_usable_host), after trimming Unicode
// white space; anything else is AppError::InvalidUrl. Every intake of a link uses it.
Result<Url> parse_http_url(std::string_view text);

struct BasicLogin {
  std::string username;
  std::optional<std::string> password;
};

struct RequestOptions {
  std::optional<std::string> referrer;
  std::optional<std::string> user_agent;
  std::optional<std::string> cookie_header;
  std::optional<BasicLogin> basic_login;
};

// True when `value` can travel in a header: no CR, LF or NUL. Intakes of header text from
// outside (referrers, user agents, cookies) refuse values that fail it.
bool is_safe_header_value(std::string_view value);

// Adds Referer, User-Agent and Cookie (each when present and not empty) and Authorization
// (Basic, whenever a login is present, marked sensitive) to `req`. CR, LF and NUL are removed
// from every value as a last guard. Pure.
void apply_request_options(HttpRequest& req, const RequestOptions& options);

// The largest size a probe reports: the largest whole number a JSON number carries exactly to
// the window. A server that names a larger size fails the probe as Network with a sentence.
inline constexpr int64_t kMaxExactSize = (int64_t{1} << 53) - 1;

struct ProbeInfo {
  std::string final_url;
  std::string file_name;  // never empty
  std::optional<int64_t> size;
  bool resumable = false;                   // the one-byte range request was answered 206
  std::optional<std::string> content_type;  // without parameters
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};

// Sends the probe through `client` (a clone the caller took) and judges the answer: 401, 403
// and 410 are NeedsRefresh, other non-2xx statuses Http, no answer Network. The body is never
// read or waited for. Blocking, for the whole probe, which ends by one deadline (the client's
// connect and read limits together, however many redirects) as Network; callers that need a
// shorter limit wrap it (or stop it).
// `answered_by`, when given, receives the address that gave the last answer, also when its
// status makes the probe fail (empty when no answer came): who refused a login after redirects.
Result<ProbeInfo> probe_url(const HttpClient& client, std::string_view link,
                            const RequestOptions& options, std::stop_token stop = {},
                            std::string* answered_by = nullptr);

// The first value of a header when it is printable ASCII (tab allowed) and not empty after
// trimming; the trimmed value. Anything else counts as a missing header.
std::optional<std::string> header_text(const HttpHeaders& headers, std::string_view name);

// The whole size that Content-Range names after its last "/"; nothing for "*", for anything
// unparsable and for a negative number.
std::optional<int64_t> content_range_total(const HttpHeaders& headers);

}  // namespace ovik
