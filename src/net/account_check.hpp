// Account checks: whether a site still accepts an account's login. A check sends one test request
// with the account's own login and one without, at once, and files the account as "valid",
// "invalid", "expired" or "unchecked" with a sentence. The re-check task does this every hour
// for accounts not checked for a day. Checks block the calling thread for at most about the
// request limit; they hold no lock of ours while they wait on the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "core/thread_start.hpp"
#include "net/http.hpp"
#include "net/probe.hpp"
#include "store/db.hpp"
#include "store/site_accounts.hpp"

namespace ovik {

// What a check needs of the application: the store, the event path and a clone of the shared
// HTTP client for each request.
struct AccountCheckEnv {
  Db& db;
  EventSink& events;
  std::function<HttpClient()> http_client;
  // From sending a test request to its answer's head.
  std::chrono::milliseconds request_limit{20000};
  // The limit's wait, and the start of each request's thread (a failed start is the request's
  // failure text).
  std::shared_ptr<Clock> clock = steady_clock();
  ThreadStarter start_thread = start_system_thread;
  // The calendar time that says which accounts are a day old (the re-check task).
  std::shared_ptr<WallClock> wall_clock = system_wall_clock();
};

// GET with Range "bytes=0-0" and `options`: the answer's status (whatever it is, the body never
// read), or the failure's sentence ("The site took too long to answer." on the time limit).
std::variant<int, std::string> send_check_request(const AccountCheckEnv& env, std::string_view link,
                                                  const RequestOptions& options);

// Checks the account and returns it as stored afterwards. "account:state" is emitted when the
// check starts and when its verdict is stored. Network failures are verdicts, not failures;
// an unknown id is "not_found" and store failures end the check.
Result<SiteAccountRow> check_site_account(const AccountCheckEnv& env, std::string_view id);

// First after 60 s, then every 3600 s (waits on `clock`: the engine's, a test's own): checks, one
// after the other in list order, each enabled account not in "checking" whose last check is
// absent or more than 24 hours old on env.wall_clock. Runs until `stop` is requested.
void account_recheck_task(const AccountCheckEnv& env, Clock& clock, std::stop_token stop);

}  // namespace ovik
