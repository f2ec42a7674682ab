/*
 * Tests the check that finds out whether a site account's login still works, and the background
 * task that repeats it, against a local HTTP server and a temporary store. Unless it can decide
 * beforehand, a check fetches the account's test link twice, with the login and without, and
 * weighs the two answers together. The verdict ends up in the account's row and in an event, so
 * the tests compare the store, the recording sink and the server's request list. Time is moved by
 * hand: one clock limits the requests, another drives the task's schedule.
 */
#include "net/account_check.hpp"

#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "clients.hpp"
#include "core/ids.hpp"
#include "support/account_fixture.hpp"
#include "support/http_server.hpp"
#include "support/temp_store.hpp"
#include "support/test_clock.hpp"

namespace ovik {
namespace {

using namespace std::chrono_literals;
using test::AccountSpec;
using test::add_account;
using test::Responder;
using test::SeenRequest;

// Members are built top to bottom and destroyed in reverse, and both orders matter: env is made
// from store, sink and clock, so it comes last, and the server goes before the mutex, condition
// variable and counter that its /slow handler uses.
struct CheckFixture {
  CheckFixture() {
    // 200 with a login, 401 without.
    server.handle("/members", [](const SeenRequest& r, Responder& out) {
      const bool login = r.header("Authorization") || r.header("Cookie");
      out.send_head(login ? 200 : 401, {"Content-Length: 0"});
    });
    // Refuses with or without a login, which the check reports as Invalid.
    server.handle("/refuse", [](const SeenRequest&, Responder& out) {
      out.send_head(403, {"Content-Length: 0"});
    });
    // Answers 200 to both requests, so success with the login proves nothing and the account stays
    // Unchecked.
    server.handle("/open", [](const SeenRequest&, Responder& out) {
      out.send_head(200, {"Content-Length: 0"});
    });
    server.handle("/gone", [](const SeenRequest&, Responder& out) {
      out.send_head(404, {"Content-Length: 0"});
    });
    server.handle("/slow", [this](const SeenRequest&, Responder& out) {
      {
        // The inner block drops the lock before the stall. Held through it, the lock would keep
        // the second request from being counted and wait_slow(2) from waking.
        std::lock_guard lock(slow_mu);
        ++slow_seen;
      }
      slow_cv.notify_all();
      out.stall(10s);
      out.send_head(200, {"Content-Length: 0"});
    });
  }
  ~CheckFixture() { server.release_stalls(); }
  // Waits (real time, up to 20 s) until `n` requests reached "/slow".
  bool wait_slow(int n) {
    // The predicate is tested before the first wait, so requests that arrived earlier count too.
    // False means the 20 s ran out with fewer than `n`.
    std::unique_lock lock(slow_mu);
    return slow_cv.wait_for(lock, 20s, [&] { return slow_seen >= n; });
  }

  std::mutex slow_mu;
  std::condition_variable slow_cv;
  int slow_seen = 0;

  test::TempStore store;
  test::HttpServer server;
  test::RecordingSink sink;
  // A request's limit passes only when the test moves this clock.
  std::shared_ptr<test::TestClock> clock = test::held_clock();
  // 500ms is the limit for a request, measured on `clock`; the timeout case moves the clock by
  // exactly that much.
  AccountCheckEnv env{*store.db, sink, [] { return test::direct_client(); }, 500ms, clock};
};

TEST(CheckSiteAccount, EachVerdict) {
  CheckFixture f;
  ASSERT_TRUE(f.store.db);
  const auto at = [&](const char* path) { return std::optional(f.server.url(path)); };
  // The id does more than name the row: "t" makes the loop move the clock, while "e" and ids
  // starting with 'h' are expected to cause no request. Pick a new case's id with that in mind.
  const struct {
    AccountSpec account;
    SiteAccountStatus status;
    std::optional<std::string> error;
  } cases[] = {
      {{.id = "v", .host = "127.0.0.1", .username = "v", .check_url = at("/members")},
       SiteAccountStatus::Valid,
       std::nullopt},
      {{.id = "vc",
        .host = "127.0.0.1",
        .kind = SiteAuthKind::Cookies,
        .secret = "sid=1",
        .check_url = at("/members")},
       SiteAccountStatus::Valid,
       std::nullopt},
      {{.id = "i", .host = "127.0.0.1", .username = "i", .check_url = at("/refuse")},
       SiteAccountStatus::Invalid,
       "The site refused this user name and password."},
      {{.id = "ic",
        .host = "localhost",
        .kind = SiteAuthKind::Cookies,
        .secret = "sid=1",
        .check_url = fmt::format("http://localhost:{}/refuse", f.server.port())},
       SiteAccountStatus::Invalid,
       "The site refused these cookies. Log in in the browser and send them again."},
      {{.id = "o", .host = "127.0.0.1", .username = "o", .check_url = at("/open")},
       SiteAccountStatus::Unchecked,
       "The test link opens without a login too, so OVIK can't tell. Use a link that needs the "
       "login."},
      {{.id = "g", .host = "127.0.0.1", .username = "g", .check_url = at("/gone")},
       SiteAccountStatus::Unchecked,
       "The site answered 404."},
      {{.id = "t", .host = "127.0.0.1", .username = "t", .check_url = at("/slow")},
       SiteAccountStatus::Unchecked,
       "The site took too long to answer."},
      {{.id = "e",
        .host = "example.com",
        .kind = SiteAuthKind::Cookies,
        .secret = "sid=1",
        .valid_until = now_ms() - 1},
       SiteAccountStatus::Expired,
       "The cookies have expired. Log in in the browser and send them again."},
      {{.id = "h",
        .host = "example.com",
        .username = "h",
        .check_url = "http://example.com/members"},
       SiteAccountStatus::Unchecked,
       "OVIK only sends passwords over https. Use an https test link."},
      // Every cookie marked secure: none would go with a plain http link.
      {{.id = "hc",
        .host = "example.com",
        .kind = SiteAuthKind::Cookies,
        .secret = "sid=1\n",
        .check_url = "http://example.com/members"},
       SiteAccountStatus::Unchecked,
       "OVIK only sends these cookies over https. Use an https test link."},
  };
  for (const auto& c : cases) {
    add_account(*f.store, c.account);
    // Starts from a status and error the check has to replace. No case expects "before" as its
    // final error, so a row the check left alone can't pass, not even where the verdict is Invalid
    // again.
    ASSERT_TRUE(
        set_account_status(*f.store, c.account.id, SiteAccountStatus::Invalid, "before", false));
    // Server and sink are shared by all cases, so each case counts from where the last one
    // stopped.
    const size_t seen = f.server.requests().size();
    const size_t events = f.sink.events().size();
    // Runs on another thread because the "t" check can't finish until this thread moves the clock.
    auto check =
        std::async(std::launch::async, [&] { return check_site_account(f.env, c.account.id); });
    if (c.account.id == std::string("t")) {
      // Both requests reached the site and wait for their answer.
      ASSERT_TRUE(f.wait_slow(2));
      // Both limits must be waiting on the clock before it moves. One that started after the move
      // would count its 500 ms from the new time, and nothing moves the clock again.
      ASSERT_TRUE(f.clock->wait_sleepers(2));
      f.clock->advance(500ms);
    }
    auto r = check.get();
    ASSERT_TRUE(r) << c.account.id << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.account.id;
    EXPECT_EQ(r->last_error, c.error) << c.account.id;
    EXPECT_NE(r->last_checked_at, std::nullopt);
    const bool offline = c.account.id == "e" || c.account.id[0] == 'h';
    EXPECT_EQ(f.server.requests().size() - seen, offline ? 0u : 2u) << c.account.id;
    // "checking" at the start, the verdict at the end.
    auto ev = f.sink.events();
    // Stops here on a wrong count, since the lines below index into the new events.
    ASSERT_EQ(ev.size() - events, 2u);
    EXPECT_EQ(ev[events].second["status"], "checking");
    EXPECT_EQ(ev[events].second["lastError"], "before");
    EXPECT_EQ(ev[events + 1].second["status"], kSiteAccountStatuses.text(c.status));
    // Most cases share a host, so each row is removed before the next account is added.
    ASSERT_TRUE(delete_site_account(*f.store, c.account.id));
  }
  auto missing = check_site_account(f.env, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "not_found");
}

// A check asked for by id uses that account's login even when the account is disabled and another
// one covers the same link.
TEST(CheckSiteAccount, SendsTheCheckedAccountsOwnLogin) {
  CheckFixture f;
  ASSERT_TRUE(f.store.db);
  // Both cover the link; the enabled one would win the lookup for downloads.
  add_account(*f.store, {.id = "off",
                         .host = "127.0.0.1",
                         .username = "old",
                         .secret = "p1",
                         .enabled = false,
                         .check_url = f.server.url("/members")});
  add_account(*f.store, {.id = "on", .host = "127.0.0.1", .username = "new", .secret = "p2"});
  ASSERT_TRUE(check_site_account(f.env, "off"));
  auto seen = f.server.requests_for("/members");
  ASSERT_EQ(seen.size(), 2u);
  std::vector<std::optional<std::string>> auth = {seen[0].header("Authorization"),
                                                  seen[1].header("Authorization")};
  // The two requests may arrive in either order. An empty optional sorts before any string, so the
  // request without a login lands in slot 0.
  std::sort(auth.begin(), auth.end());
  EXPECT_EQ(auth[0], std::nullopt);
  EXPECT_EQ(auth[1], "Basic b2xkOnAx");  // old:p1
  EXPECT_EQ(get_site_account(*f.store, "on")->status, SiteAccountStatus::Unchecked);
}

// Waits only in the clock's own time, which moves the calendar with it; the test decides when
// the task ends.
class FakeClock final : public Clock, public WallClock {
 public:
  explicit FakeClock(int64_t start) : now_(start) {}
  int64_t now_ms() override { return now_; }
  time_point now() override { return time_point(std::chrono::milliseconds(now_)); }
  // Returns at once and ignores the stop token. The hook runs before the time moves, so it sees
  // the state the task left when it began to wait. With stop_after 3, waits 1 and 2 return true
  // and the third returns false, which ends the task.
  bool sleep_for(duration d, std::stop_token) override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
    waits.push_back(ms);
    if (before_wait) before_wait(waits.size());
    now_ += ms.count();
    return waits.size() < stop_after;
  }
  std::vector<std::chrono::milliseconds> waits;
  size_t stop_after = 1;
  // Gets the number of the wait about to start, counted from 1.
  std::function<void(size_t)> before_wait;

 private:
  int64_t now_;
};

TEST(AccountRecheckTask, FollowsItsSchedule) {
  CheckFixture f;
  ASSERT_TRUE(f.store.db);
  const int64_t now = now_ms();
  const auto link = f.server.url("/members");
  const auto spec = [&](const char* id, bool enabled = true) {
    return AccountSpec{
        .id = id, .host = "127.0.0.1", .username = id, .enabled = enabled, .check_url = link};
  };
  add_account(*f.store, spec("never"));
  add_account(*f.store, spec("h23"));
  add_account(*f.store, spec("h25"));
  add_account(*f.store, spec("off", false));
  add_account(*f.store, spec("stuck"));
  ASSERT_TRUE(
      set_account_status(*f.store, "stuck", SiteAccountStatus::Checking, std::nullopt, false));
  // Writes the check times straight into the rows, 23 and 25 hours back; the ELSE leaves the other
  // accounts as they were.
  ASSERT_TRUE(f.store.db->with([&](Conn& c) {
    return c.run(
        "UPDATE site_accounts SET last_checked_at = CASE id WHEN 'h23' THEN ?1 "
        "WHEN 'h25' THEN ?2 ELSE last_checked_at END",
        now - 23 * 3'600'000, now - 25 * 3'600'000);
  }));
  // Collects ids over the whole run, in the order the checks began, so later snapshots contain the
  // earlier ones.
  const auto checked_ids = [&] {
    std::vector<std::string> out;
    for (const auto& e : f.sink.events())
      if (e.second["status"] == "checking") out.push_back(e.second["id"]);
    return out;
  };

  auto clock = std::make_shared<FakeClock>(now);
  clock->stop_after = 3;
  std::vector<size_t> requests_before_wait;
  std::vector<std::vector<std::string>> checked_before_wait;
  clock->before_wait = [&](size_t) {
    requests_before_wait.push_back(f.server.requests().size());
    checked_before_wait.push_back(checked_ids());
  };
  // Only the calendar is swapped. Request limits stay on the fixture's held clock, which nobody
  // moves here, so no check can time out.
  AccountCheckEnv env = f.env;
  env.wall_clock = clock;
  account_recheck_task(env, *clock, {});

  // Snapshot 0 is taken before the first pass, 1 after it and 2 after the second. At the first
  // pass h23 is 23 h 1 min old and not due; an hour later it is 24 h 1 min old and is checked.
  EXPECT_EQ(clock->waits, (std::vector<std::chrono::milliseconds>{60s, 3600s, 3600s}));
  EXPECT_EQ(requests_before_wait[0], 0u);  // nothing in the first minute
  // First pass (list order: user names h23 < h25 < never): the two not checked for a day.
  EXPECT_EQ(checked_before_wait[1], (std::vector<std::string>{"h25", "never"}));
  // An hour on, the account checked 23 hours before has passed the day too.
  EXPECT_EQ(checked_before_wait[2], (std::vector<std::string>{"h25", "never", "h23"}));
  EXPECT_EQ(get_site_account(*f.store, "never")->status, SiteAccountStatus::Valid);
  EXPECT_EQ(get_site_account(*f.store, "off")->last_checked_at, std::nullopt);
  // The pass skips an account already marked as being checked, and the disabled one above.
  EXPECT_EQ(get_site_account(*f.store, "stuck")->status, SiteAccountStatus::Checking);
}

TEST(AccountRecheckTask, TheRealClockEndsTheTaskWhenAskedToStop) {
  // A stop must end the task, not turn each hour's wait into no wait at all.
  test::TempStore store;
  ASSERT_TRUE(store.db);
  test::RecordingSink sink;
  const AccountCheckEnv env{
      .db = *store, .events = sink, .http_client = [] { return default_http_client().value(); }};
  std::stop_source stop;
  stop.request_stop();
  // Must hold before the task is started: a wait that returned true despite the stop would let the
  // task go round without end.
  ASSERT_FALSE(env.clock->sleep_for(3600s, stop.get_token()));
  account_recheck_task(env, *env.clock, stop.get_token());  // returns at once
}

}  // namespace
}  // namespace ovik
