// libFuzzer target for what the browser hands over before anything checks it: the pipe's line
// splitting and request decoding in the application, and the host's frame reader. The first
// byte picks the target (and, for the lines, a small line limit so overflows are reached).
// Beyond crashes it checks: no line holds a line feed or passes the limit; every header text a
// decoded request carries is safe to send; every reply is one line of JSON; a frame the host
// reads re-encodes to a frame of at most the limit that parses back to the same value; nothing
// decoded nests deeper than the JSON reader's bound. A fourth target wraps the input in arrays
// as deep as its second byte says (0 to 1020 levels), as a cookie list and as a frame, so both
// sides of the bound are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/fuzz/json_depth.hpp"
#include "bridge/protocol.hpp"
#include "core/json_reader.hpp"
#include "host/relay.hpp"
#include "net/probe.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_header(const std::optional<std::string>& v) {
  if (v) check(ovik::is_safe_header_value(*v));
}

void lines(std::string_view data, size_t limit) {
  ovik::bridge::LineBuffer buf(limit);
  // Fed in uneven pieces, as reads arrive.
  size_t pos = 0, step = 1;
  auto take = [&](std::string line) {
    check(line.find('\n') == std::string::npos && line.size() <= limit);
    auto r = ovik::bridge::decode_request(line);
    std::string reply = r ? ovik::bridge::encode_reply(ovik::bridge::PipeReply::success())
                          : ovik::bridge::bad_request_reply(r.error());
    check(reply.find('\n') == std::string::npos);
    check(ovik::parse_json_bounded(reply).has_value());
    if (!r) return;
    if (auto* c = std::get_if<ovik::bridge::CatchMsg>(&*r)) {
      check_header(c->referrer);
      check_header(c->cookies);
      check_header(c->user_agent);
    } else if (auto* a = std::get_if<ovik::bridge::AccountCookiesMsg>(&*r)) {
      check(ovik::fuzz::depth_of(a->cookies) < ovik::kMaxJsonDepth);  // inside the request
    } else if (auto* l = std::get_if<ovik::bridge::LinksMsg>(&*r)) {
      check_header(l->referrer);
      check_header(l->user_agent);
      for (const auto& item : l->links) check_header(item.cookies);
    }
  };
  while (pos < data.size()) {
    const size_t n = std::min(step, data.size() - pos);
    buf.append(data.substr(pos, n));
    pos += n;
    step = step * 3 % 17 + 1;
    while (auto line = buf.next_line()) take(std::move(*line));
    if (buf.overflowed()) return;
  }
  if (auto last = buf.finish()) take(std::move(*last));
}

// Hands out `data` at most 7 bytes a read.
ovik::host::ReadFn reader_of(std::string_view data, size_t& pos) {
  return [data, &pos](char* out, size_t n) {
    const size_t k = std::min({n, data.size() - pos, size_t{7}});
    std::copy_n(data.data() + pos, k, out);
    pos += k;
    return static_cast<long>(k);
  };
}

void frames(std::string_view data) {
  size_t pos = 0;
  const ovik::host::ReadFn read = reader_of(data, pos);
  for (int i = 0; i < 8; ++i) {
    auto f = ovik::host::read_frame(read);
    auto* v = std::get_if<nlohmann::json>(&f);
    if (!v) return;
    check(ovik::fuzz::depth_of(*v) <= ovik::kMaxJsonDepth);
    const std::string frame = ovik::host::encode_frame(*v);
    check(frame.size() >= 4 && frame.size() - 4 <= ovik::host::kMaxFrame);
    auto back = ovik::parse_json_bounded(frame.substr(4));
    check(back.has_value());
    if (frame.size() - 4 < ovik::host::kMaxFrame && !back->contains("error"))
      check(*back == *v || v->dump() == back->dump());
  }
}

// The rest wrapped `levels` deep: as the cookies of a pipe request (one level more for the
// request object) and as a browser frame. Past the bound neither may decode.
void deep(std::string_view data) {
  if (data.empty()) return;
  const size_t levels = static_cast<uint8_t>(data[0]) * size_t{4};
  const std::string value = ovik::fuzz::wrapped(data.substr(1), levels);
  const std::string line =
      R"({"type":"account_cookies","url":"http://a.invalid/","cookies":)" + value + "}";
  if (line.find('\n') == std::string::npos) {
    auto r = ovik::bridge::decode_request(line);
    if (levels >= ovik::kMaxJsonDepth) check(!r);
    lines(line, ovik::bridge::kMaxRequestLine);
  }
  std::string frame;
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((value.size() >> (8 * i)) & 0xFF));
  frame += value;
  if (levels <= ovik::kMaxJsonDepth) return frames(frame);
  size_t pos = 0;
  check(!std::holds_alternative<nlohmann::json>(ovik::host::read_frame(reader_of(frame, pos))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      lines(rest, ovik::bridge::kMaxRequestLine);
      break;
    case 1:
      lines(rest, 64);
      break;
    case 2:
      frames(rest);
      break;
    default:
      deep(rest);
      break;
  }
  return 0;
}
