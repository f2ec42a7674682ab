// The relay connection: one outgoing WebSocket (TLS for wss, peer and host name verified) into
// this computer's room, reconnected with pauses of 1, 2, 4, 8, 16, then 30 s; the pause starts
// again at 1 s after a connection that lasted over 10 s and ended without an error. Frames from
// phones are handled on the task's own thread one at a time; others send through the writer.
//
// Ownership: RemoteControl owns every relay task thread it started and joins them all when it
// goes. A replaced task cleans up only while RemoteShared still holds its generation.
// The room address carries the relay token: it never reaches a log, an error text or the screen.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/lock_rank.hpp"
#include "remote/context.hpp"

namespace ovik::remote {

inline constexpr auto kConnectTimeout = std::chrono::seconds(20);
inline constexpr auto kTickInterval = std::chrono::seconds(1);
inline constexpr auto kResetAfter = std::chrono::seconds(10);
inline constexpr int kMaxPauseSeconds = 30;

// Stores the state and error; calls hooks.emit_status only when either changed.
void set_remote_state(RemoteContext& ctx, ConnectionState state,
                      std::optional<std::string> error = std::nullopt);

// Dispatches one incoming relay frame: hello, box or gone; anything else is ignored.
void handle_relay_frame(RemoteContext& ctx, const RemoteIdentity& id, std::string_view text);

class RemoteControl {
 public:
  explicit RemoteControl(RemoteContext ctx);
  ~RemoteControl();  // cancels the running task and joins every task thread
  RemoteControl(const RemoteControl&) = delete;
  RemoteControl& operator=(const RemoteControl&) = delete;

  // start_remote: cancels the running task, then starts a new one when relay_url gives an
  // address and the setting remote_enabled is true; otherwise sets "off". Never waits for the
  // network; callable from any thread.
  void start();
  // Cancels the running task, sets "off" and starts none.
  void stop();
  // Waits until every task that is no longer the running one has ended (they end soon after
  // being cancelled: at their next wait, or when the frame they handle is done).
  void join_retired();

  RemoteContext& context() { return ctx_; }

 private:
  void reap_finished();

  RemoteContext ctx_;
  RankedMutex<LockRank::RelayTasks> threads_mu_;
  struct Task;
  std::list<std::unique_ptr<Task>> tasks_;
};

}  // namespace ovik::remote
