#include "net/timed_fetch.hpp"

#include <mutex>

#include "core/lock_rank.hpp"

namespace ovik {

Result<HeadInTime> fetch_head_within(const HttpClient& client, const HttpRequest& req, Clock& clock,
                                     std::chrono::milliseconds limit, const ThreadStarter& start) {
  LeafMutex mu;
  HeadInTime answer;
  std::stop_source answered;  // ends the caller's wait
  std::stop_source stop;      // ends the transfer
  // The thread is joined before this returns, so it may refer to everything here.
  auto worker = start_thread_with(start, [&] {
    auto head = client.fetch_head(req, stop.get_token());
    std::lock_guard lock(mu);
    answer = std::move(head);
    answered.request_stop();
  });
  if (!worker) return fail(worker.error());
  clock.sleep_for(limit, answered.get_token());
  bool in_time;
  {
    std::lock_guard lock(mu);
    in_time = answer.has_value();
  }
  if (!in_time) stop.request_stop();
  worker->join();
  if (!in_time) return HeadInTime{};
  return answer;
}

}  // namespace ovik
