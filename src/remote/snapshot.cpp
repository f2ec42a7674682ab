/*
 * Builds the download list sent to phones by joining stored rows with live progress figures.
 * Events write those figures into the shared map, list_snapshot copies the map and then reads the
 * store, and the push step seals the result for each subscriber that has not had it yet. The
 * shared lock is taken in short, separate stretches, so sessions and progress may change between
 * them. list_snapshot takes that lock itself and must be called without it.
 */
#include "remote/snapshot.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/unicode.hpp"
#include "engine/queue.hpp"
#include "remote/sealing.hpp"
#include "store/downloads.hpp"
#include "store/grabber.hpp"
#include "store/settings.hpp"

namespace ovik::remote {

using nlohmann::json;

json download_summary(const Download& d,
                      const std::unordered_map<std::string, LiveProgress>& live) {
  int64_t done = d.downloaded_bytes;
  double speed = 0.0;
  // A live entry can outlast the run it belongs to, so it counts only while the stored status
  // agrees.
  if (d.status == DownloadStatus::Downloading) {
    if (auto it = live.find(d.id); it != live.end()) {
      done = it->second.bytes;
      speed = std::round(it->second.speed);
    }
  }
  return json{{"id", d.id},         {"name", d.file_name},
              {"status", d.status}, {"size", d.size_bytes ? json(*d.size_bytes) : json(nullptr)},
              {"done", done},       {"speed", speed}};
}

json list_snapshot(RemoteShared& shared, Db& db, const platform::EnvLookup& env) {
  std::unordered_map<std::string, LiveProgress> live;
  {
    // A copy lets the store be read and the rows be built without the lock.
    std::lock_guard lock(shared.mu);
    live = shared.live;
  }
  auto read = list_downloads(db);
  std::vector<Download> all = read ? std::move(*read) : std::vector<Download>{};
  // Class ascending, then the later time first; equal keys keep the store's order.
  std::stable_sort(all.begin(), all.end(), [](const Download& a, const Download& b) {
    // Classes and times of (1, 20), (0, 5), (0, 9) come out as (0, 9), (0, 5), (1, 20).
    auto [ca, ta] = download_status_class(a);
    auto [cb, tb] = download_status_class(b);
    if (ca != cb) return ca < cb;
    return ta > tb;
  });
  json downloads = json::array();
  for (size_t i = 0; i < all.size() && i < kSnapshotMax; ++i)
    downloads.push_back(download_summary(all[i], live));

  auto links = list_grabbed_links(db);
  int64_t limit = setting_i64(db, "global_speed_limit_bps", 0);
  // The total counts the rows before the cut: 130 downloads give 100 entries and a total of 130. A
  // limit of zero or below is sent as null.
  return json{{"op", "list"},
              {"downloads", std::move(downloads)},
              {"total", all.size()},
              {"grabber", links ? links->size() : 0},
              {"limit", limit > 0 ? json(limit) : json(nullptr)},
              {"computer", computer_name(env)}};
}

void track_download_event(RemoteShared& shared, std::string_view name, const json& payload) {
  if (!payload.is_object()) return;
  auto id = payload.find("id");
  if (id == payload.end() || !id->is_string()) return;
  if (name == "download:progress") {
    auto bytes = payload.find("downloadedBytes");
    if (bytes == payload.end() || !bytes->is_number_integer()) return;
    // An unsigned value above the signed range does not fit.
    if (bytes->is_number_unsigned() &&
        bytes->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return;
    auto speed = payload.find("speedBps");
    // Missing or non-numeric speed becomes 0.0 and the byte count is still recorded, whereas an
    // unusable byte count has already ended the call.
    LiveProgress p{bytes->get<int64_t>(),
                   speed != payload.end() && speed->is_number() ? speed->get<double>() : 0.0};
    std::lock_guard lock(shared.mu);
    shared.live[id->get<std::string>()] = p;
  } else if (name == "download:state") {
    auto status = payload.find("status");
    if (status == payload.end() || !status->is_string()) return;
    const auto word = parse_download_status(status->get<std::string>());
    // These two keep the entry, so a running download does not lose its figures. Removing it
    // otherwise keeps a later run from starting with old ones.
    if (word == DownloadStatus::Probing || word == DownloadStatus::Downloading) return;
    std::lock_guard lock(shared.mu);
    shared.live.erase(id->get<std::string>());
  }
}

void push_list_to_subscribers(RemoteShared& shared, Db& db, const platform::EnvLookup& env) {
  {
    // This check only saves the store reads. Sessions can come, go or change their subscription
    // once the lock is released, so the loop below tests each again.
    std::lock_guard lock(shared.mu);
    if (std::none_of(shared.sessions.begin(), shared.sessions.end(),
                     [](const auto& s) { return s.second.subscribed; }))
      return;
  }
  json snapshot = list_snapshot(shared, db, env);
  std::string text = compact(snapshot);
  std::lock_guard lock(shared.mu);
  for (auto& [peer, session] : shared.sessions) {
    if (!session.subscribed || session.last_pushed_list == text) continue;
    session.last_pushed_list = text;
    // Each session has its own keys and counter, so the snapshot is sealed anew for each. Sealing
    // and queueing under one lock keeps frames in counter order; if box 6 left before box 5, the
    // phone would refuse 5.
    queue_frame(shared.writer, peer, seal_message(session.keys, snapshot));
  }
}

std::string computer_name(const platform::EnvLookup& env) {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    // A name that is not valid UTF-8 is passed over and the next variable is tried.
    if (auto v = env(name); v && is_valid_utf8(*v)) return *v;
  }
  return "This computer";
}

}  // namespace ovik::remote
