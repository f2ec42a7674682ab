// What the handshake and the relay task need from the layers above, handed in rather than
// reached for: the store, the event sink, the clock and the hooks of the request layer. The
// remote layer never depends on the code behind the hooks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "remote/shared.hpp"
#include "store/db.hpp"

namespace ovik::remote {

// One opened request of a session bound to a paired device.
struct PeerRequest {
  std::string peer;        // relay peer id
  std::string device_id;   // the session's paired device
  std::string op;          // "op" of the request, empty when missing or not a string
  nlohmann::json request;  // the whole clear-text object
};

struct RemoteHooks {
  // Carries out a request and gives the answer object (its "re" is set by the caller) or the
  // failure, whose message goes back in an error answer. Called on the relay task with no lock
  // held; may block on the store and the engine. Unset: every request fails "Unknown request.".
  std::function<Result<nlohmann::json>(const PeerRequest&)> handle_request;
  // Emits "remote:status" with the current status. Called with no lock held. Unset: nothing.
  std::function<void()> emit_status;
  // Every second while a connection is up (the list pushes). Unset: nothing.
  std::function<void()> on_tick;
  // The computer's name in pairing answers. Unset: "Computer".
  std::function<std::string()> computer_name;
};

struct RemoteContext {
  RemoteShared& shared;
  DbPtr db;
  EventSink& events;
  std::shared_ptr<Clock> clock;  // deadlines, the connection time-out, pauses and the tick
  RemoteHooks hooks;
  // The relay task that handles the frames; 0 outside one (no check). A task that has been
  // replaced makes no new sessions in its successor's state.
  uint64_t generation = 0;
};

}  // namespace ovik::remote
