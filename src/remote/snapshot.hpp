// The download list as a paired phone sees it: at most 100 downloads, active ones first, with
// live bytes and speed for running downloads taken from the progress map that every event of
// the core feeds (track_download_event), and the pushes of that list to subscribed phones.
//
// The RemoteShared lock is held only to copy the map, to change one entry, or to seal and queue
// pushes; the store is always read without it. Nothing here fails: read failures give empty
// lists and zero counts.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "platform/desktop.hpp"
#include "remote/shared.hpp"
#include "store/db.hpp"
#include "store/download.hpp"

namespace ovik::remote {

inline constexpr size_t kSnapshotMax = 100;

// {"computer", "downloads", "grabber", "limit", "op": "list", "total"}.
nlohmann::json list_snapshot(RemoteShared& shared, Db& db,
                             const platform::EnvLookup& env = platform::process_env);

// {"done", "id", "name", "size", "speed", "status"}. Live bytes and the rounded speed only
// while the stored status is "downloading" and the map holds the id; else the stored bytes, 0.0.
nlohmann::json download_summary(const Download& d,
                                const std::unordered_map<std::string, LiveProgress>& live);

// The first observer of every event: "download:progress" sets the id's live entry,
// "download:state" with a status other than probing or downloading removes it. Any thread.
void track_download_event(RemoteShared& shared, std::string_view name,
                          const nlohmann::json& payload);

// Seals and queues a fresh snapshot to every subscribed session whose last pushed text
// differs from it; builds nothing when no session is subscribed. Called once a second by the
// relay connection.
void push_list_to_subscribers(RemoteShared& shared, Db& db,
                              const platform::EnvLookup& env = platform::process_env);

// COMPUTERNAME, else HOSTNAME (an empty value is used as it is), else "This computer".
std::string computer_name(const platform::EnvLookup& env = platform::process_env);

}  // namespace ovik::remote
