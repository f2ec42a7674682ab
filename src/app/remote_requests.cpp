/*
 * Picks a helper by the request's `op`; the helper reads its fields from the JSON, acts through
 * the engine, the grabber or the store, and builds the answer. Fields that are missing or of the
 * wrong type fall back to a default instead of failing the request. Errors from the calls beneath
 * are passed on. The shared remote state serves the list snapshots and holds the sessions that a
 * subscription marks.
 */
#include "app/remote_requests.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "engine/queue.hpp"
#include "grabber/confirm.hpp"
#include "grabber/grabber.hpp"
#include "remote/sealing.hpp"
#include "remote/snapshot.hpp"
#include "store/settings.hpp"

namespace ovik::app {

using nlohmann::json;

namespace {

// The texts of `ids` in order, at most 500; anything else in the array is skipped.
std::vector<std::string> request_ids(const json& req) {
  std::vector<std::string> out;
  auto it = req.find("ids");
  if (it == req.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    // The cap counts the texts kept, not the entries looked at.
    if (out.size() == kRemoteMaxIds) break;
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Stops at the first failure: if the second of three ids fails, the first stays changed, the third
// isn't tried and only the error is answered. An empty list succeeds with a count of 0.
Result<json> pause_or_resume(const EnginePtr& engine, const json& req, bool pause) {
  auto ids = request_ids(req);
  for (const auto& id : ids) {
    Status s = pause ? pause_download(engine, id) : start_download(engine, id);
    if (!s) return fail(s.error());
  }
  return json{{"op", "ok"},
              {"message", fmt::format("{} {}.", pause ? "Paused" : "Resumed", ids.size())}};
}

// The first `max` Unicode scalar values of `text`.
std::string first_chars(const std::string& text, size_t max) {
  size_t at = 0;
  // Stepping by whole scalars keeps the cut from splitting a UTF-8 sequence: with `max` 1, a
  // leading two-byte letter is kept as both its bytes.
  for (size_t chars = 0; at < text.size() && chars < max; ++chars) next_scalar(text, at);
  return text.substr(0, at);
}

// `rest` brings its own leading space: 1 gives "1 link added to the Link Grabber." and 3 gives "3
// links added to the Link Grabber."
std::string counted(uint64_t n, std::string_view one, std::string_view rest) {
  return fmt::format("{} {}{}{}", n, one, n == 1 ? "" : "s", rest);
}

Result<json> add_links(const EnginePtr& engine, const json& req) {
  auto text_it = req.find("text");
  GrabberAddInput in;
  if (text_it != req.end() && text_it->is_string())
    in.text = first_chars(text_it->get<std::string>(), kRemoteMaxTextChars);
  in.source = LinkSource::Remote;
  auto added = add_to_grabber(*engine, in);
  if (!added) return fail(added.error());

  uint64_t started = 0;
  auto start_it = req.find("start");
  const bool start = start_it != req.end() && start_it->is_boolean() && start_it->get<bool>();
  if (start && added->added > 0) {
    // Exactly the packages this request made: a package another source added at the same
    // moment is not the phone's to start.
    auto ids = confirm_to_downloads(*engine, added->package_ids, {}, true);
    if (!ids) return fail(ids.error());
    started = ids->size();
  }
  // Reached only when adding, and starting if asked for, went through; the counts are the same as
  // in the answer.
  engine->events().emit("remote:added", event_payload(RemoteAdded{added->added, started}));
  std::string message = started > 0 ? counted(started, "download", " started.")
                        : added->added > 0
                            ? counted(added->added, "link", " added to the Link Grabber.")
                            : "No new links in that text.";
  return json{{"op", "ok"}, {"added", added->added}, {"started", started}, {"message", message}};
}

// What a "bps" value asks for: a limit, no limit, or a number the store and the page can't hold.
enum class LimitAsk { Set, Off, TooSmall, TooLarge };

// `out` is meant for use only with Set; other results may leave it unchanged or holding the
// refused number.
LimitAsk read_limit(const json& bps, uint64_t& out) {
  // A whole number of 0 or more, written as an integer or not (2048.0, 1e30), is a limit to set.
  // Anything else (a negative or fractional number, null, a text) asks for no limit.
  if (bps.is_number_unsigned()) {
    // Unsigned comes first because the JSON library's is_number_integer is true for unsigned
    // values too, and the largest of them don't fit an int64_t.
    out = bps.get<uint64_t>();
  } else if (bps.is_number_integer()) {
    if (bps.get<int64_t>() < 0) return LimitAsk::Off;
    out = static_cast<uint64_t>(bps.get<int64_t>());
  } else if (bps.is_number_float()) {
    const double d = bps.get<double>();
    // 2048.0 passes and becomes 2048, while 1536.5 differs from its whole part and means no limit.
    if (d < 0 || d != std::trunc(d)) return LimitAsk::Off;
    // Compared before the cast, since converting a double beyond the range of uint64_t, such as
    // 1e30, is undefined behaviour.
    if (d > static_cast<double>(kRemoteMaxLimitBps)) return LimitAsk::TooLarge;
    out = static_cast<uint64_t>(d);
  } else {
    return LimitAsk::Off;
  }
  // 0 ends here too: it is refused as too small and doesn't lift the limit.
  if (out < kRemoteMinLimitBps) return LimitAsk::TooSmall;
  if (out > kRemoteMaxLimitBps) return LimitAsk::TooLarge;
  return LimitAsk::Set;
}

Result<json> set_limit(const EnginePtr& engine, remote::RemoteShared& shared, const json& req) {
  auto it = req.find("bps");
  std::optional<uint64_t> limit;
  uint64_t bps = 0;
  // A request without "bps" lifts the limit, as null does.
  switch (it == req.end() ? LimitAsk::Off : read_limit(*it, bps)) {
    case LimitAsk::Set:
      limit = bps;
      break;
    case LimitAsk::Off:
      break;
    case LimitAsk::TooSmall:
      return fail(AppError::other("Set a speed limit of at least 1 KB/s."));
    case LimitAsk::TooLarge:
      return fail(AppError::other(
          fmt::format("Set a speed limit of at most {} bytes per second.", kRemoteMaxLimitBps)));
  }
  Db& db = *engine->db();
  // The store goes first: if it refuses the value, the running limiter keeps its old limit and no
  // event is sent. No limit is stored as the text "null".
  if (auto s = set_setting(db, "global_speed_limit_bps", limit ? std::to_string(*limit) : "null");
      !s)
    return fail(s.error());
  engine->limiter()->set_speed_limit(limit);
  engine->events().emit("limits:changed", nullptr);
  return remote::list_snapshot(shared, db);
}

}  // namespace

Result<json> handle_remote_request(const EnginePtr& engine, remote::RemoteShared& shared,
                                   const remote::PeerRequest& r) {
  const json& req = r.request;
  if (r.op == "list") return remote::list_snapshot(shared, *engine->db());
  if (r.op == "pause") return pause_or_resume(engine, req, true);
  if (r.op == "resume") return pause_or_resume(engine, req, false);
  if (r.op == "subscribe") {
    // The snapshot and its text are made before the lock is taken, so the store is not read under
    // it.
    json snapshot = remote::list_snapshot(shared, *engine->db());
    std::string text = remote::compact(snapshot);
    std::lock_guard lock(shared.mu);
    // A peer with no session still gets its snapshot, but nothing is marked. For the others,
    // last_pushed_list becomes the text of the list answered here.
    if (auto it = shared.sessions.find(r.peer); it != shared.sessions.end()) {
      it->second.subscribed = true;
      it->second.last_pushed_list = std::move(text);
    }
    return snapshot;
  }
  if (r.op == "add_links") return add_links(engine, req);
  if (r.op == "set_limit") return set_limit(engine, shared, req);
  return fail(AppError::other("Unknown request."));
}

}  // namespace ovik::app
