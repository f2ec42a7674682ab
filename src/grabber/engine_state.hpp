// What the grabber keeps for as long as its engine lives: the wake-up of the online checks and
// the packages whose automatic confirmation counts down. The engine owns it (Engine::grabber_slot)
// and it goes with the engine; it is made on first use. Thread-safe.
#pragma once

#include <set>
#include <string>

#include "core/lock_rank.hpp"
#include "core/wake_signal.hpp"

namespace ovik {

class Engine;

struct GrabberEngineState {
  // The intake and the login re-check notify it; the online-check loop waits on it.
  WakeSignal online_checks;
  // The packages with a waiting confirmation task (confirm.cpp), each taken for one insertion,
  // removal or look-up.
  LeafMutex confirming_mu;
  std::set<std::string> confirming;
};

GrabberEngineState& grabber_state(Engine& engine);

// The wake-up of the engine's online checks.
WakeSignal& grabber_wake(Engine& engine);

}  // namespace ovik
