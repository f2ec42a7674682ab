/*
 * Throttles the progress events of a run and holds typed passwords until a run takes them. A
 * report goes through the reporter, which checks the clock under its lock and hands a JSON payload
 * to the sink. The accessors at the end reach the engine's slot, so callers with the same engine
 * share one wake signal and one password map.
 */
#include "archive/progress.hpp"

#include <algorithm>

#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include "engine/engine.hpp"

namespace ovik {

// The last emission starts one second back, which lets the first report through the 250 ms gap.
// Its initializer reads clock_, so clock_ must stay declared before last_emit_.
ArchiveProgressReporter::ArchiveProgressReporter(EventSink& sink, std::string set_id,
                                                 std::string package_id,
                                                 std::shared_ptr<Clock> clock)
    : sink_(sink),
      set_id_(std::move(set_id)),
      package_id_(std::move(package_id)),
      clock_(clock ? std::move(clock) : steady_clock()),
      last_emit_(clock_->now() - std::chrono::seconds(1)) {}

void to_json(nlohmann::json& j, const ArchiveProgress& p) {
  j = nlohmann::json::object();
  j["id"] = p.id;
  j["packageId"] = p.package_id;
  j["progress"] = p.progress;
}

void ArchiveProgressReporter::emit(uint64_t done, std::optional<uint64_t> total) {
  std::lock_guard lock(mu_);
  const auto now = clock_->now();
  // A report inside the gap is dropped, not queued, even a final one: after one at 0 ms, 200 ms is
  // lost and 250 ms goes out.
  if (now - last_emit_ < std::chrono::milliseconds(250)) return;
  last_emit_ = now;
  double progress = 0;
  if (total && *total != 0)
    progress = std::min(1.0, static_cast<double>(done) / static_cast<double>(*total));
  sink_.emit("archive:progress", nlohmann::json(ArchiveProgress{set_id_, package_id_, progress}));
}

void emit_archive_progress(ArchiveProgressReporter& reporter, uint64_t done,
                           std::optional<uint64_t> total) {
  reporter.emit(done, total);
}

void RetryPasswords::put(const std::string& set_id, RetryPassword entry) {
  std::lock_guard lock(mu_);
  // A new set gets an empty slot, where the wipe covers zero bytes; an earlier password is wiped
  // before it is replaced.
  auto& slot = entries_[set_id];
  OPENSSL_cleanse(slot.password.data(), slot.password.size());
  slot = std::move(entry);
}

void RetryPasswords::offer(const std::string& set_id, const RetryPassword& entry) {
  std::lock_guard lock(mu_);
  entries_.try_emplace(set_id, entry);
}

std::optional<RetryPassword> RetryPasswords::take(const std::string& set_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(set_id);
  if (it == entries_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the entry; a second take finds nothing.
  RetryPassword out = std::move(it->second);
  entries_.erase(it);
  return out;
}

bool RetryPasswords::contains(const std::string& set_id) {
  std::lock_guard lock(mu_);
  return entries_.contains(set_id);
}

ArchiveEngineState& archive_state(Engine& engine) {
  return engine.archive_slot().get();
}

WakeSignal& extractor_wake(Engine& engine) {
  return archive_state(engine).extractor;
}

RetryPasswords& retry_passwords(Engine& engine) {
  return archive_state(engine).passwords;
}

}  // namespace ovik
