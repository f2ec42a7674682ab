// The remote-control commands of the Remote tab and the wiring of remote control into the
// application: the RemoteControl with its hooks (phone requests, status events, list pushes,
// the computer's name) and the "remote:status" event. Commands run on the main thread.
#pragma once

#include <memory>

#include "app/dispatcher.hpp"
#include "engine/engine.hpp"
#include "remote/pairing.hpp"
#include "remote/relay.hpp"

namespace ovik::app {

// A RemoteControl on `shared` (the application's, AppHandle::remote_shared) with the engine's
// store, sink and clock; not started. Its hooks hold the engine weakly; `shared` must outlive it.
std::shared_ptr<remote::RemoteControl> make_remote_control(const EnginePtr& engine,
                                                           remote::RemoteShared& shared);

// Emits "remote:status" with the current status through `events`.
void emit_remote_status(remote::RemoteShared& shared, Db& db, EventSink& events);

void register_remote_commands(CommandTable& table);

template <>
struct Record<remote::RemoteDevice> {
  static constexpr std::string_view name = "RemoteDevice";
  static constexpr auto fields = std::make_tuple(
      field("id", &remote::RemoteDevice::id), field("name", &remote::RemoteDevice::name),
      field("pairedAt", &remote::RemoteDevice::paired_at),
      field("lastSeenAt", &remote::RemoteDevice::last_seen_at),
      field("connected", &remote::RemoteDevice::connected));
};

template <>
struct Record<remote::RemoteStatus> {
  static constexpr std::string_view name = "RemoteStatus";
  static constexpr auto fields = std::make_tuple(
      field("configured", &remote::RemoteStatus::configured),
      field("enabled", &remote::RemoteStatus::enabled),
      field("state", &remote::RemoteStatus::state), field("error", &remote::RemoteStatus::error),
      field("relayUrl", &remote::RemoteStatus::relay_url),
      field("devices", &remote::RemoteStatus::devices));
};

template <>
struct Record<remote::PairOffer> {
  static constexpr std::string_view name = "PairOffer";
  static constexpr auto fields = std::make_tuple(
      field("link", &remote::PairOffer::link), field("qrSvg", &remote::PairOffer::qr_svg),
      field("expiresAt", &remote::PairOffer::expires_at));
};

}  // namespace ovik::app
