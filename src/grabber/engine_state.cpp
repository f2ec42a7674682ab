/*
 * Reaches the grabber's state through the engine's slot, so callers sharing an engine share one
 * state.
 */
#include "grabber/engine_state.hpp"

#include "engine/engine.hpp"

namespace ovik {

GrabberEngineState& grabber_state(Engine& engine) {
  return engine.grabber_slot().get();
}

WakeSignal& grabber_wake(Engine& engine) {
  return grabber_state(engine).online_checks;
}

}  // namespace ovik
