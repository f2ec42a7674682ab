// The requests of a paired phone: list, pause, resume, subscribe, add_links and set_limit.
// Each answers one JSON object (the caller adds "re" and seals it) or an AppError, whose
// message the phone receives in an error answer. No failure undoes an earlier step.
//
// Runs on the relay connection's thread, one request at a time, with no lock held; it blocks
// for store, engine and grabber work but never waits on the network. The RemoteShared lock is
// taken only to mark a subscription.
#pragma once

#include "app/commands/limits.hpp"
#include "core/error.hpp"
#include "engine/engine.hpp"
#include "remote/context.hpp"

namespace ovik::app {

inline constexpr size_t kRemoteMaxIds = 500;
inline constexpr size_t kRemoteMaxTextChars = 100000;
// The speed limits a phone may set, in bytes per second. The top is the largest whole number the
// page's numbers hold exactly, so the store, the window and the phone all read back the same.
inline constexpr uint64_t kRemoteMinLimitBps = 1024;
inline constexpr uint64_t kRemoteMaxLimitBps = kMaxSpeedLimitBps;

// The "remote:added" payload: what a phone's links brought.
struct RemoteAdded {
  uint64_t added = 0;    // links added to the link grabber
  uint64_t started = 0;  // downloads started
};

template <>
struct Record<RemoteAdded> {
  static constexpr std::string_view name = "RemoteAdded";
  static constexpr auto fields =
      std::make_tuple(field("added", &RemoteAdded::added), field("started", &RemoteAdded::started));
};

Result<nlohmann::json> handle_remote_request(const EnginePtr& engine, remote::RemoteShared& shared,
                                             const remote::PeerRequest& request);

}  // namespace ovik::app
