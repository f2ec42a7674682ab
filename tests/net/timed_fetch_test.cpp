/*
 * Checks fetch_head_within, which sets a head request against a time limit on a clock passed to
 * it. Its result has layers: an outer error means that the wait could not start, an empty optional
 * means that the limit passed first, and the inner result is the transfer's own. The clock is held
 * still, so no test waits twenty real seconds.
 */
#include "net/timed_fetch.hpp"

#include <future>

#include <gtest/gtest.h>

#include "clients.hpp"
#include "support/failing_starts.hpp"
#include "support/http_server.hpp"
#include "support/test_clock.hpp"

namespace ovik {
namespace {

using namespace std::chrono_literals;

struct TimedFetch : ::testing::Test {
  TimedFetch() {
    server.handle("/open", [](const test::SeenRequest&, test::Responder& out) {
      out.send_head(204, {"Content-Length: 0"});
    });
    server.handle("/silent",
                  [](const test::SeenRequest&, test::Responder& out) { out.stall(60s); });
  }
  // Runs before the members are destroyed, so a handler still stalled in /silent is let go before
  // the server is taken down.
  ~TimedFetch() override { server.release_stalls(); }
  HttpRequest request(std::string_view path) {
    HttpRequest req;
    req.url = server.url(path);
    return req;
  }

  test::HttpServer server;
  HttpClient client = test::direct_client();
  test::TestClock clock{test::TestClock::Held};  // moves only when a case says so
};

TEST_F(TimedFetch, AnAnswerInTimeEndsTheWaitWithoutTheClockMoving) {
  auto fetched = fetch_head_within(client, request("/open"), clock, 20s);
  ASSERT_TRUE(fetched) << fetched.error().message();
  ASSERT_TRUE(*fetched) << "the limit never passed";
  ASSERT_TRUE(**fetched) << (*fetched)->error().message();
  EXPECT_EQ((**fetched)->status, 204);
}

TEST_F(TimedFetch, WhenTheLimitPassesFirstTheTransferStopsAndThereIsNoAnswer) {
  // The call blocks until the clock moves, so it needs a thread of its own while this one moves
  // the clock.
  auto fetched = std::async(std::launch::async, [&] {
    return fetch_head_within(client, request("/silent"), clock, 20s);
  });
  // Waits until the fetch is asleep on the clock, so the advance can't come before the limit has
  // started to run.
  ASSERT_TRUE(clock.wait_sleeper(20s));
  clock.advance(20s);
  auto got = fetched.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
}

TEST_F(TimedFetch, AThreadThatCannotStartIsTheFailureAndNothingIsSent) {
  auto fetched = fetch_head_within(client, request("/open"), clock, 20s, test::failing_start(1));
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().message().starts_with("Couldn't start a thread: "))
      << fetched.error().message();
  EXPECT_TRUE(server.requests_for("/open").empty());
}

}  // namespace
}  // namespace ovik
