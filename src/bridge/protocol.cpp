/*
 * Turns one line of JSON into a typed request, turns a reply back into one line, and cuts a byte
 * stream into such lines. Decoding parses the text together with the list of repeated keys, picks
 * the request by its "type", then reads the fields through a reader object that remembers the
 * first fault; the request is handed out only if no fault was noted. The line splitter keeps
 * unread bytes between calls: append bytes, take lines until none comes, and at the end of the
 * stream ask for the remainder.
 */
#include "bridge/protocol.hpp"

#include <fmt/format.h>

#include <charconv>
#include <map>

#include "core/json_reader.hpp"
#include "net/probe.hpp"

namespace ovik::bridge {

namespace {

using json = nlohmann::json;

// Keys given twice, per object: the request object itself and each element of its "links".
struct Duplicates {
  std::vector<std::string> root;
  // Keyed by the element's index; an element without repeated keys has no entry.
  std::map<size_t, std::vector<std::string>> items;
};

// The keys given twice in the request object and in each element of its "links", from the
// reader's paths.
Duplicates duplicates_of(const json& v, const std::vector<JsonPath>& paths) {
  Duplicates out;
  const auto links = v.is_object() ? v.find("links") : v.end();
  const bool listed = links != v.end() && links->is_array();
  for (const JsonPath& p : paths) {
    // A path of one step is a key of the request itself; the path links, 2, url becomes items[2] =
    // {url}. Other repeats are dropped, so one inside an account's cookies refuses nothing.
    if (p.size() == 1) {
      out.root.push_back(p[0]);
    } else if (p.size() == 3 && listed && p[0] == "links") {
      // Not an index when "links" was given twice and the first was an object: that repeat
      // refuses the request anyway.
      size_t index = 0;
      const auto [end, ec] = std::from_chars(p[1].data(), p[1].data() + p[1].size(), index);
      if (ec == std::errc() && end == p[1].data() + p[1].size()) out.items[index].push_back(p[2]);
    }
  }
  return out;
}

std::expected<std::pair<json, Duplicates>, std::string> parse_tracking(std::string_view line) {
  auto v = parse_json_with_duplicates(line);
  if (!v) return std::unexpected(std::move(v.error().text));
  // Must come before the value is moved out below, since it looks into "links".
  Duplicates dups = duplicates_of(v->value, v->duplicates);
  return std::pair{std::move(v->value), std::move(dups)};
}

std::string kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    case json::value_t::number_float:
      return "a number with a fraction or exponent";
    default:
      // Signed and unsigned integers share this name.
      return "an integer";
  }
}

// Reads the fields of one object; the first fault wins.
class Fields {
 public:
  // Keeps references to the object and to its repeated keys, so both must outlive the reader.
  // `where` ends the messages made here, as in "missing field `url` in links[2]".
  Fields(const json& obj, std::string where, const std::vector<std::string>& dups)
      : obj_(obj), where_(std::move(where)), dups_(dups) {}

  const std::string& error() const { return error_; }

  // A defined key given twice is a fault of its own.
  bool check_once(std::string_view key) {
    if (!error_.empty()) return false;
    for (const auto& d : dups_) {
      if (d == key) {
        error_ = fmt::format("duplicate field `{}` {}", key, where_);
        return false;
      }
    }
    return true;
  }

  // Null reads as absent. Once a fault is noted this returns nothing for any key, so a caller can
  // read all its fields in a row and look at error() once at the end.
  const json* present(std::string_view key) {
    if (!check_once(key)) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void missing(std::string_view key) {
    if (error_.empty()) error_ = fmt::format("missing field `{}` {}", key, where_);
  }
  void wrong(std::string_view key, const json& v, std::string_view expected) {
    if (error_.empty())
      error_ = fmt::format("invalid type: {}, expected {} (field `{}` {})", kind_of(v), expected,
                           key, where_);
  }

  std::optional<std::string> opt_text(std::string_view key, bool header = false) {
    const json* v = present(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
      wrong(key, *v, "a string");
      return std::nullopt;
    }
    std::string s = v->get<std::string>();
    if (header && !is_safe_header_value(s)) {
      if (error_.empty())
        error_ = fmt::format("field `{}` {} holds a line break or NUL, which can't be sent", key,
                             where_);
      return std::nullopt;
    }
    return s;
  }

  std::string text(std::string_view key) {
    // Unlike in opt_text, null is a fault here. A fault gives back an empty string, which only
    // error() tells apart from an empty text that was really sent; the latter is accepted.
    if (!check_once(key)) return {};
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) {
      missing(key);
      return {};
    }
    auto s = opt_text(key);
    return s ? *s : std::string();
  }

  std::optional<int64_t> opt_i64(std::string_view key) {
    const json* v = present(key);
    if (!v) return std::nullopt;
    // An unsigned value may exceed the signed range and is checked before the cast:
    // 9223372036854775807 passes, one more is refused. Negative integers are held as signed and
    // pass below.
    if (v->is_number_unsigned()) {
      const auto u = v->get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
      if (error_.empty())
        error_ =
            fmt::format("invalid value: integer `{}` is too large (field `{}` {})", u, key, where_);
      return std::nullopt;
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    wrong(key, *v, "a 64-bit integer");
    return std::nullopt;
  }

 private:
  const json& obj_;
  std::string where_;
  const std::vector<std::string>& dups_;
  std::string error_;
};

template <typename T>
std::expected<Request, std::string> done(Fields& f, T&& value) {
  // A branch that has read through `f` must return this way; returning its message directly would
  // lose the fault.
  if (!f.error().empty()) return std::unexpected(f.error());
  return Request(std::forward<T>(value));
}

}  // namespace

std::expected<Request, std::string> decode_request(std::string_view line) {
  auto parsed = parse_tracking(line);
  if (!parsed) return std::unexpected(parsed.error());
  const json& v = parsed->first;
  const Duplicates& dups = parsed->second;
  if (!v.is_object())
    return std::unexpected(fmt::format("expected a request object, found {}", kind_of(v)));

  Fields f(v, "in the request", dups.root);
  if (!f.check_once("type")) return std::unexpected(f.error());
  // Looked up by hand so that a null type is reported as a wrong type, not as a missing field.
  auto type_it = v.find("type");
  if (type_it == v.end()) return std::unexpected("missing field `type` in the request");
  if (!type_it->is_string())
    return std::unexpected(
        fmt::format("invalid type: {}, expected a string (field `type`)", kind_of(*type_it)));
  const std::string type = type_it->get<std::string>();

  if (type == "hello") {
    HelloMsg m;
    m.version = f.opt_text("version");
    return done(f, std::move(m));
  }
  if (type == "ping") return Request(PingMsg{});
  if (type == "catch_download") {
    CatchMsg m;
    // The order of the reads decides which fault is told: with no url and a text as size, the
    // message names url.
    m.url = f.text("url");
    m.final_url = f.opt_text("finalUrl");
    m.referrer = f.opt_text("referrer", true);
    m.page_url = f.opt_text("pageUrl");
    m.file_name = f.opt_text("fileName");
    m.mime = f.opt_text("mime");
    m.size = f.opt_i64("size");
    m.cookies = f.opt_text("cookies", true);
    m.user_agent = f.opt_text("userAgent", true);
    return done(f, std::move(m));
  }
  if (type == "add_links") {
    LinksMsg m;
    if (f.check_once("links")) {
      auto it = v.find("links");
      if (it == v.end() || it->is_null()) {
        f.missing("links");
      } else if (!it->is_array()) {
        f.wrong("links", *it, "an array");
      } else {
        // Static because the reader keeps a reference to it; a temporary empty list would be gone
        // before the first read.
        static const std::vector<std::string> kNone;
        m.links.reserve(it->size());
        // A fault in a link leaves at once, ahead of faults in the page's own fields, which are
        // read later. An empty array is accepted and gives no links.
        for (size_t i = 0; i < it->size() && f.error().empty(); ++i) {
          const json& item = (*it)[i];
          const std::string where = fmt::format("in links[{}]", i);
          if (!item.is_object())
            return std::unexpected(
                fmt::format("invalid type: {}, expected a link object ({})", kind_of(item), where));
          auto d = dups.items.find(i);
          Fields g(item, where, d == dups.items.end() ? kNone : d->second);
          LinkItem li;
          li.url = g.text("url");
          li.text = g.opt_text("text");
          li.cookies = g.opt_text("cookies", true);
          if (!g.error().empty()) return std::unexpected(g.error());
          m.links.push_back(std::move(li));
        }
      }
    }
    m.page_url = f.opt_text("pageUrl");
    m.referrer = f.opt_text("referrer", true);
    m.user_agent = f.opt_text("userAgent", true);
    return done(f, std::move(m));
  }
  if (type == "account_cookies") {
    AccountCookiesMsg m;
    m.url = f.text("url");
    if (f.check_once("cookies")) {
      // present() can't be used here, as it would turn null into absent.
      auto it = v.find("cookies");
      if (it == v.end())
        f.missing("cookies");  // null counts as given
      else
        m.cookies = *it;
    }
    m.user_agent = f.opt_text("userAgent", true);
    return done(f, std::move(m));
  }
  return std::unexpected(fmt::format(
      "unknown request type `{}`, expected one of hello, ping, catch_download, add_links, "
      "account_cookies",
      type));
}

std::string encode_reply(const PipeReply& r) {
  json j = json::object();
  j["ok"] = r.ok;
  // These tests ask whether a field was set, not what it holds: accepted = false is still written.
  if (r.error) j["error"] = *r.error;
  if (r.accepted) j["accepted"] = *r.accepted;
  if (r.catch_id) j["catchId"] = *r.catch_id;
  if (r.count) j["count"] = *r.count;
  if (r.host) j["host"] = *r.host;
  if (r.app_version) j["appVersion"] = *r.app_version;
  if (r.file_types) j["fileTypes"] = *r.file_types;
  if (r.site_exceptions) j["siteExceptions"] = *r.site_exceptions;
  if (r.keys) j["keys"] = {{"force", "ctrl"}, {"skip", "alt"}};
  // Line feeds inside texts come out escaped, so the reply stays on one line. Invalid UTF-8 is
  // replaced, where the default handler would throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string bad_request_reply(std::string_view description) {
  // For example {"error":"bad request: missing field `url` in the request","ok":false}.
  return encode_reply(PipeReply::failure(fmt::format("bad request: {}", description)));
}

void LineBuffer::append(std::string_view bytes) {
  // After an overflow further bytes are dropped, so the buffer can't grow again.
  if (overflowed_) return;
  // Drop what earlier lines used before the buffer grows again.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(bytes);
}

std::optional<std::string> LineBuffer::next_line() {
  if (overflowed_) return std::nullopt;
  // Resumes where the last search stopped: after "abc" and then "d\n", the second search begins at
  // the "d". Long lines arriving in pieces aren't searched from their start each time.
  const size_t from = start_ + scanned_;
  const size_t lf = buf_.find('\n', from);
  if (lf == std::string::npos) {
    scanned_ = buf_.size() - start_;
    // Gives up before the line feed arrives, or a sender that never ends its line would fill
    // memory.
    if (scanned_ > max_line_) {
      overflowed_ = true;
      buf_.clear();
      buf_.shrink_to_fit();
      start_ = scanned_ = 0;
    }
    return std::nullopt;
  }
  // The line may also arrive whole, past the check above. A carriage return counts towards the
  // limit: with max_line_ 4, "abcd\r\n" is 5 bytes and overflows.
  if (lf - start_ > max_line_) {
    overflowed_ = true;
    buf_.clear();
    buf_.shrink_to_fit();
    start_ = scanned_ = 0;
    return std::nullopt;
  }
  size_t end = lf;
  // The first test keeps an empty line from looking at the byte before its start. "\r\n" gives an
  // empty line, which differs from nothing.
  if (end > start_ && buf_[end - 1] == '\r') --end;
  std::string line = buf_.substr(start_, end - start_);
  start_ = lf + 1;
  scanned_ = 0;
  return line;
}

// Call it once next_line() has nothing more to give: the rest is taken as one line without a
// search for line feeds. A second call returns nothing, as start_ then stands at the end.
std::optional<std::string> LineBuffer::finish() {
  if (overflowed_ || start_ >= buf_.size()) return std::nullopt;
  std::string line = buf_.substr(start_);
  start_ = buf_.size();
  if (line.size() > max_line_) {
    overflowed_ = true;
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace ovik::bridge
