// The extraction queue's shared pieces: the progress emitter of one run, and what the queue
// keeps for as long as its engine lives (the wake-up of the extraction task and the passwords
// typed for a retry). Each has its own mutex, never held while the store, the engine or a
// callback is waited on.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/event_sink.hpp"
#include "core/lock_rank.hpp"
#include "core/wake_signal.hpp"

namespace ovik {

// The "archive:progress" payload: how far the extraction of a package's archive set is, 0 to 1.
struct ArchiveProgress {
  std::string id;  // the archive set
  std::string package_id;
  double progress = 0;
};
// Its one writer, keys sorted as every event's.
void to_json(nlohmann::json& j, const ArchiveProgress& p);

// Emits "archive:progress" {id, packageId, progress} for one run of one set, at most once per
// 250 ms; the first report always goes out.
class ArchiveProgressReporter {
 public:
  ArchiveProgressReporter(EventSink& sink, std::string set_id, std::string package_id,
                          std::shared_ptr<Clock> clock);
  // progress = done / total capped at 1, or 0 without a total (or a total of 0).
  void emit(uint64_t done, std::optional<uint64_t> total);

 private:
  EventSink& sink_;
  std::string set_id_;
  std::string package_id_;
  std::shared_ptr<Clock> clock_;
  RankedMutex<LockRank::ArchiveProgress> mu_;  // the sink is called under it
  Clock::time_point last_emit_;
};

void emit_archive_progress(ArchiveProgressReporter& reporter, uint64_t done,
                           std::optional<uint64_t> total);

struct RetryPassword {
  std::string password;  // never empty
  bool remember = false;
};

// Passwords typed for a set, kept in memory until the set's next run takes them.
class RetryPasswords {
 public:
  void put(const std::string& set_id, RetryPassword entry);
  // As put, but an entry the set already has stays.
  void offer(const std::string& set_id, const RetryPassword& entry);
  std::optional<RetryPassword> take(const std::string& set_id);
  bool contains(const std::string& set_id);

 private:
  LeafMutex mu_;
  std::map<std::string, RetryPassword> entries_;
};

class Engine;

// What the extraction queue keeps for as long as its engine lives. The engine owns it
// (Engine::archive_slot) and it goes with the engine; it is made on first use.
struct ArchiveEngineState {
  WakeSignal extractor;  // the extraction task waits on it between sets
  RetryPasswords passwords;
};

ArchiveEngineState& archive_state(Engine& engine);
// The extraction task's wake-up and the passwords typed for a retry of the engine's sets.
WakeSignal& extractor_wake(Engine& engine);
RetryPasswords& retry_passwords(Engine& engine);

}  // namespace ovik
