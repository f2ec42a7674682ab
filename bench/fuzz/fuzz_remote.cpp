// Fuzz target for what the relay hands the desktop before anything checks it: relay frames
// (hellos, boxes, "gone", anything else) through handle_relay_frame, and the box opener. The
// first byte picks the target. Lines starting with "#" are sealed with the phone's real keys
// first, so the parts behind the tag check (the JSON of the clear text, the pairing and the
// request routing) are reached too. Beyond crashes it checks: every frame the desktop queues is
// {"m": object, "to": text} with a welcome, a reject with one of its three reasons, or a box whose
// counter grows by one per peer; sessions are either pairing or bound; a pending offer never
// holds 5 failures; a box opens only with a counter above the last one and moves the counter to
// it; sealing round-trips; base64url decodes only what it would encode; no request reaches the
// application nested deeper than the JSON reader's bound. A fourth target wraps the input in
// arrays as deep as its second byte says (0 to 1020 levels), in a hello, a sealed request and a
// frame of its own, so both sides of the bound are reached.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "bench/fuzz/json_depth.hpp"
#include "core/json_reader.hpp"
#include "remote/handshake.hpp"
#include "remote/relay.hpp"
#include "store/open.hpp"
#include "store/remote_devices.hpp"

namespace {

using json = nlohmann::json;
using namespace ovik;
using namespace ovik::remote;

void check(bool ok) {
  if (!ok) std::abort();
}

class NullSink : public EventSink {
 public:
  void emit(std::string_view, const json&) override {}
};

class StillClock : public Clock {
 public:
  time_point now() override { return time_point(std::chrono::hours(1000)); }
  bool sleep_for(duration, std::stop_token) override { return true; }
};

SessionKeys fixed_keys(uint8_t seed) {
  Key32 secret{};
  secret.fill(seed);
  return derive_session_keys(secret, std::vector<uint8_t>(32, seed));
}

struct Rig {
  Rig() {
    ::setenv("DOWNLOADER_DATA_KEY",
             "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 0);
    dir =
        std::filesystem::temp_directory_path() / ("ovik-fuzz-remote-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    db = *open_database(dir / "downloads.db", dir / "Downloads");
    ctx.db = db;
    id = *load_remote_identity(*db);
    device = *pair_remote_device(*db, "Phone", std::string(64, 'a'));
    ctx.hooks.handle_request = [](const PeerRequest& r) -> Result<json> {
      check(r.request.is_object() || r.op.empty());
      check(fuzz::depth_of(r.request) <= kMaxJsonDepth);
      if (r.op.size() % 2) return fail(AppError::not_found());
      return json{{"op", "ok"}};
    };
  }
  ~Rig() { std::filesystem::remove_all(dir); }

  // A bound session "p", a pairing session "q" and an offer; the phone's copies of their keys.
  void reset() {
    std::lock_guard lock(shared.mu);
    shared.sessions.clear();
    RemoteSession p;
    p.keys = fixed_keys(1);
    p.device_id = device;
    p.key_hash = std::string(64, 'a');
    shared.sessions["p"] = std::move(p);
    RemoteSession q;
    q.keys = fixed_keys(2);
    q.pairing = true;
    q.key_hash = std::string(64, 'b');
    shared.sessions["q"] = std::move(q);
    shared.pending = PendingPairing{{}, clock->now() + std::chrono::seconds(300), 0};
    writer = std::make_shared<WriterChannel>(nullptr);
    shared.writer = writer;
    phone_p = fixed_keys(1);
    phone_q = fixed_keys(2);
    sent.clear();
  }

  void check_queued() {
    for (const auto& text : writer->drain()) {
      auto parsed = parse_json_bounded(text);
      check(parsed && parsed->is_object());
      json& f = *parsed;
      check(f.size() == 2 && f["to"].is_string() && f["m"].is_object());
      const auto& m = f["m"];
      const std::string t = m.value("t", "");
      if (t == "reject") {
        const std::string why = m.value("why", "");
        check(why == "expired" || why == "removed" || why == "bad key");
      } else if (t == "box") {
        uint64_t& last = sent[f["to"].get<std::string>()];
        check(m["n"].is_number_unsigned() && m["n"].get<uint64_t>() == last + 1);
        last = m["n"].get<uint64_t>();
      } else {
        check(t == "welcome");
      }
    }
    std::lock_guard lock(shared.mu);
    for (const auto& [peer, s] : shared.sessions) check(s.is_pairing() || s.device_id);
    if (shared.pending) check(shared.pending->failures < kPairingMaxFailures);
  }

  std::filesystem::path dir;
  DbPtr db;
  RemoteIdentity id;
  std::string device;
  NullSink events;
  std::shared_ptr<Clock> clock = std::make_shared<StillClock>();
  RemoteShared shared;
  RemoteContext ctx{shared, db, events, clock, {}};
  Writer writer;
  SessionKeys phone_p, phone_q;
  std::map<std::string, uint64_t> sent;
};

Rig& rig() {
  static Rig r;
  return r;
}

void frames(std::string_view data) {
  Rig& r = rig();
  r.reset();
  size_t pos = 0;
  for (int i = 0; i < 16 && pos < data.size(); ++i) {
    size_t nl = data.find('\n', pos);
    std::string line(
        data.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? data.size() : nl + 1;
    if (line.size() >= 2 && line[0] == '#') {
      // "#p..." or "#q...": the rest as that phone's sealed clear text, as it is.
      const bool to_p = line[1] != 'q';
      auto box = seal_text_as_phone(to_p ? r.phone_p : r.phone_q, line.substr(2));
      line = compact(json{{"from", to_p ? "p" : "q"}, {"m", box}});
    }
    handle_relay_frame(r.ctx, r.id, line);
    r.check_queued();
  }
}

void opener(std::string_view data) {
  auto keys = fixed_keys(3);
  keys.recv_counter = data.size() % 4;
  const uint64_t before = keys.recv_counter;
  auto parsed = parse_json_bounded(data);
  json box =
      parsed
          ? std::move(*parsed)
          : json{{"d", b64url_encode({reinterpret_cast<const uint8_t*>(data.data()), data.size()})},
                 {"n", data.size()},
                 {"t", "box"}};
  auto n = box_counter(box);
  auto opened = open_box(keys, box);
  if (!n) check(!opened && opened.error() == OpenFailure::Malformed && keys.recv_counter == before);
  if (opened) check(*n > before && keys.recv_counter == *n);
  if (!opened && opened.error() == OpenFailure::Malformed) check(keys.recv_counter == before);

  // Sealing the data as a text round-trips, and a changed byte of "d" never opens.
  auto desk = fixed_keys(4), phone = fixed_keys(4);
  const json clear = std::string(data);
  auto sealed = seal_as_phone(phone, clear);
  std::string d = sealed["d"];
  auto back = open_box(desk, sealed);
  check(back && compact(*back) == compact(clear));
  if (!d.empty()) {
    d[data.size() % d.size()] = d[data.size() % d.size()] == 'A' ? 'B' : 'A';
    sealed["d"] = d;
    sealed["n"] = 2;
    check(!open_box(desk, sealed));
  }
}

void base64(std::string_view data) {
  auto bytes = b64url_decode(data);
  if (bytes) check(b64url_encode(*bytes) == data);
  auto text = b64url_encode({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  auto again = b64url_decode(text);
  check(again && std::string(again->begin(), again->end()) == data);
}

void deep(std::string_view data) {
  if (data.empty()) return;
  const size_t levels = static_cast<uint8_t>(data[0]) * size_t{4};
  const std::string value = fuzz::wrapped(data.substr(1), levels);
  if (value.find('\n') != std::string::npos) return;
  frames(R"({"from":"x","m":{"t":"hello","salt":"AAAAAAAAAAAAAAAAAAAAAA","pub":)" + value +
         "}}\n#p{\"op\":\"list\",\"re\":" + value + "}\n" + value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      frames(rest);
      break;
    case 1:
      opener(rest);
      break;
    case 2:
      base64(rest);
      break;
    default:
      deep(rest);
      break;
  }
  return 0;
}
