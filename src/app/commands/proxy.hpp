// The proxy commands: read the saved proxy choice, save it (the shared client is swapped at
// once; work already running keeps the clone it took) and test the saved choice against a web
// address with a client of its own. No password ever leaves the core, and none reaches an
// error text.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/thread_start.hpp"
#include "net/http.hpp"
#include "net/proxy.hpp"
#include "store/db.hpp"

namespace ovik::app {

// What the test asks when the person gives no address: a stable public page.
inline constexpr std::string_view kProxyTestPage = "https://example.com/";

struct ProxyTestOptions {
  // From sending the request to the head of its answer.
  std::chrono::milliseconds answer_limit{20000};
  // What a blank address tests.
  std::string default_page = std::string(kProxyTestPage);
  HttpLimits http{};
  // The limit's wait, and the start of the transfer's thread (a failed start is the answer).
  std::shared_ptr<Clock> clock = steady_clock();
  ThreadStarter start_thread = start_system_thread;
};

// One GET through the saved settings: "Works: {host} answered {status}." for any answer but 407;
// a blank `url` tests kProxyTestPage. Blocks for at most about the answer limit.
Result<std::string> proxy_test(Db& db, std::string_view url, const ProxyTestOptions& options = {});

void register_proxy_commands(CommandTable& table);

template <>
struct Record<ProxyInput> {
  static constexpr std::string_view name = "ProxyInput";
  static constexpr auto fields = std::make_tuple(
      field("mode", &ProxyInput::mode), field("url", &ProxyInput::url),
      field("username", &ProxyInput::username), field("bypass", &ProxyInput::bypass),
      field("password", &ProxyInput::password));
};

}  // namespace ovik::app
