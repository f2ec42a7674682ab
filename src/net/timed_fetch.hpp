// A response head fetched within a time limit: the transfer runs on a thread of its own, so that
// the limit can stop it wherever it waits (connecting, in a proxy, before the head), while the
// caller waits on the injected Clock. For one-off checks (the proxy test, a site account's
// test request), never for downloads. Holds no lock while the transfer runs.
#pragma once

#include <chrono>
#include <optional>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/thread_start.hpp"
#include "net/http.hpp"

namespace ovik {

// The transfer's own outcome, or none when the limit passed first.
using HeadInTime = std::optional<Result<HttpResponseHead>>;

// Fetches the head of `req` through `client` on a thread started by `start`, waiting at most
// `limit` on `clock`. When the limit passes first, the transfer is asked to stop and the call
// returns, with none, once it has. Blocks the caller throughout; the thread never outlives the
// call. Fails only when the thread cannot start ("Couldn't start a thread: ..."), then nothing
// was sent.
Result<HeadInTime> fetch_head_within(const HttpClient& client, const HttpRequest& req, Clock& clock,
                                     std::chrono::milliseconds limit,
                                     const ThreadStarter& start = start_system_thread);

}  // namespace ovik
