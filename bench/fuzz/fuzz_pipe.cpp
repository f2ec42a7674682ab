// libFuzzer target for what the browser hands over before anything checks it: the pipe's line
// splitting and request decoding in the application, and the host's frame reader. The first
// byte picks the target (and, for the lines, a small line limit so overflows are reached).
// Beyond crashes it checks: no line holds a line feed or passes the limit; every header text a
// decoded request carries is safe to send; every reply is one line of JSON; a frame the host
// reads re-encodes to a frame of at most the limit that parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/protocol.hpp"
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
    check(!nlohmann::json::parse(reply, nullptr, false).is_discarded());
    if (!r) return;
    if (auto* c = std::get_if<ovik::bridge::CatchMsg>(&*r)) {
      check_header(c->referrer);
      check_header(c->cookies);
      check_header(c->user_agent);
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

void frames(std::string_view data) {
  size_t pos = 0;
  const ovik::host::ReadFn read = [&](char* out, size_t n) {
    const size_t k = std::min({n, data.size() - pos, size_t{7}});
    std::copy_n(data.data() + pos, k, out);
    pos += k;
    return static_cast<long>(k);
  };
  for (int i = 0; i < 8; ++i) {
    auto f = ovik::host::read_frame(read);
    auto* v = std::get_if<nlohmann::json>(&f);
    if (!v) return;
    const std::string frame = ovik::host::encode_frame(*v);
    check(frame.size() >= 4 && frame.size() - 4 <= ovik::host::kMaxFrame);
    auto back = nlohmann::json::parse(frame.substr(4), nullptr, false);
    check(!back.is_discarded());
    if (frame.size() - 4 < ovik::host::kMaxFrame && !back.contains("error"))
      check(back == *v || v->dump() == back.dump());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      lines(rest, ovik::bridge::kMaxRequestLine);
      break;
    case 1:
      lines(rest, 64);
      break;
    default:
      frames(rest);
      break;
  }
  return 0;
}
