// The pipe protocol between the browser host and the application: the five requests the host
// relays from the browser extension, their decoding from one line, and the reply object. One
// request line is one JSON object with a "type"; one reply line is one compact JSON object with
// its keys in ascending order. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovik::bridge {

struct HelloMsg {
  std::optional<std::string> version = {};
};

struct PingMsg {};

// A download the browser caught.
struct CatchMsg {
  std::string url;
  std::optional<std::string> final_url = {};
  std::optional<std::string> referrer = {};
  std::optional<std::string> page_url = {};
  std::optional<std::string> file_name = {};
  std::optional<std::string> mime = {};
  std::optional<int64_t> size = {};  // may be negative; never used as a size then
  std::optional<std::string> cookies = {};
  std::optional<std::string> user_agent = {};
};

struct LinkItem {
  std::string url;
  std::optional<std::string> text = {};
  std::optional<std::string> cookies = {};
};

// Links the extension collected on a page.
struct LinksMsg {
  std::vector<LinkItem> links;
  std::optional<std::string> page_url = {};
  std::optional<std::string> referrer = {};
  std::optional<std::string> user_agent = {};
};

// A site's cookies, kept as that site's login. `cookies` is any JSON value (null included).
struct AccountCookiesMsg {
  std::string url;
  nlohmann::json cookies;
  std::optional<std::string> user_agent = {};
};

using Request = std::variant<HelloMsg, PingMsg, CatchMsg, LinksMsg, AccountCookiesMsg>;

// Decodes one request line (its line feed and a CR before it already removed). The error is
// the description that follows "bad request: ": what is wrong and where. Keys the request does
// not define are ignored; a defined key given twice is refused. Referrer, user agent and cookie
// texts that could not travel in an HTTP header (CR, LF or NUL) are refused here, at the edge.
std::expected<Request, std::string> decode_request(std::string_view line);

// The reply object; absent fields are left out of the line.
struct PipeReply {
  bool ok = false;
  std::optional<std::string> error = {};
  std::optional<bool> accepted = {};
  std::optional<std::string> catch_id = {};
  std::optional<uint64_t> count = {};
  std::optional<std::string> host = {};
  std::optional<std::string> app_version = {};
  std::optional<std::vector<std::string>> file_types;
  std::optional<std::vector<std::string>> site_exceptions;
  bool keys = false;  // the hello reply's modifier keys

  static PipeReply failure(std::string error) {
    PipeReply r;
    r.error = std::move(error);
    return r;
  }
  static PipeReply success() {
    PipeReply r;
    r.ok = true;
    return r;
  }
};

// The reply's compact JSON text with sorted keys, without the line feed.
std::string encode_reply(const PipeReply& reply);

// The line that answers any line that did not decode.
std::string bad_request_reply(std::string_view description);

// Splits a byte stream into lines: a line ends at a line feed, which is removed together with a
// carriage return right before it. A line longer than `max_line` bytes (line feed not counted)
// is a fault: overflowed() turns true and no further line comes out. Not thread-safe.
class LineBuffer {
 public:
  explicit LineBuffer(size_t max_line) : max_line_(max_line) {}

  void append(std::string_view bytes);
  // The next whole line, or nothing until more bytes arrive.
  std::optional<std::string> next_line();
  // At the end of the stream: the bytes after the last line feed as a last line, if any.
  std::optional<std::string> finish();
  bool overflowed() const { return overflowed_; }

 private:
  size_t max_line_;
  std::string buf_;
  size_t start_ = 0;    // where the next line begins in buf_
  size_t scanned_ = 0;  // bytes of the pending line already searched for a line feed
  bool overflowed_ = false;
};

// The largest line the application reads: the host forwards at most 1 MiB of compact JSON;
// the margin covers the line end and slack.
inline constexpr size_t kMaxRequestLine = 1024 * 1024 + 64 * 1024;

}  // namespace ovik::bridge
