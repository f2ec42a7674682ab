#include "bridge/server.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/pipe_peer.hpp"
#include "support/failing_starts.hpp"
#include "support/test_clock.hpp"

namespace ovik::bridge {
namespace {

using test::PipeClient;

class PipeServerTest : public ::testing::Test {
 protected:
  // Starts serving; every request is answered with ok and counted.
  void start(PipeServerOptions options = {}) {
    options.log = [this](const std::string& l) {
      std::lock_guard lock(mu);
      logs.push_back(l);
    };
    auto s = PipeServer::listen(
        pipe.env(),
        [this](const Request& r) {
          if (while_handling) while_handling();
          ++handled;
          if (std::holds_alternative<CatchMsg>(r)) {
            std::lock_guard lock(mu);
            caught.push_back(std::get<CatchMsg>(r).url);
          }
          return PipeReply::success();
        },
        std::move(options));
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    thread = std::jthread([this](std::stop_token st) { server->run(st); });
  }
  void TearDown() override {
    thread.request_stop();
    if (thread.joinable()) thread.join();
  }

  test::PipeEnv pipe;
  std::unique_ptr<PipeServer> server;
  std::jthread thread;
  std::atomic<int> handled{0};
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<std::string> caught;
  std::function<void()> while_handling;  // runs inside the handler, on the connection's thread
};

TEST_F(PipeServerTest, AnswersEachLineInOrderAndABadLineKeepsTheConnection) {
  start();
  PipeClient c(pipe.path());
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.ask(R"({"type":"ping"})"), R"({"ok":true})");
  // A blank line gets a reply of its own; CRLF ends a line like LF.
  ASSERT_TRUE(c.send("\n{\"type\":\"ping\"}\r\n"));
  auto bad = c.line();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->rfind(R"({"error":"bad request: )", 0), 0u) << *bad;
  EXPECT_EQ(c.line(), R"({"ok":true})");
  EXPECT_EQ(c.ask(R"({"type":"catch_download","url":"http://a/1"})"), R"({"ok":true})");
  EXPECT_EQ(handled.load(), 3);
}

TEST_F(PipeServerTest, TwoClientsAreServedAtOnce) {
  start();
  PipeClient a(pipe.path()), b(pipe.path());
  EXPECT_EQ(a.ask(R"({"type":"ping"})"), R"({"ok":true})");
  EXPECT_EQ(b.ask(R"({"type":"ping"})"), R"({"ok":true})");
  EXPECT_EQ(a.ask(R"({"type":"ping"})"), R"({"ok":true})");
}

TEST_F(PipeServerTest, BytesThatAreNotUtf8CloseTheConnectionWithoutAReply) {
  start();
  PipeClient c(pipe.path());
  ASSERT_TRUE(c.send("{\"type\":\"ping\",\"x\":\"\xff\"}\n"));
  EXPECT_EQ(c.line(), std::nullopt);
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(PipeServerTest, ALastRequestWithoutLineFeedIsCarriedOut) {
  start();
  PipeClient c(pipe.path());
  ASSERT_TRUE(c.send(R"({"type":"catch_download","url":"http://a/last"})"));
  c.end_writing();
  EXPECT_EQ(c.line(), R"({"ok":true})");
  std::lock_guard lock(mu);
  EXPECT_EQ(caught, std::vector<std::string>{"http://a/last"});
}

TEST_F(PipeServerTest, AClientGoneBeforeItsReplyEndsOnlyItsConnection) {
  start();
  {
    PipeClient gone(pipe.path());
    // Many requests, never read: the replies fill the socket and then meet a closed peer.
    // Without MSG_NOSIGNAL that write would raise SIGPIPE and end this whole process.
    std::string many;
    for (int i = 0; i < 2000; ++i)
      many += R"({"type":"ping"})"
              "\n";
    ASSERT_TRUE(gone.send(many));
  }
  PipeClient next(pipe.path());
  EXPECT_EQ(next.ask(R"({"type":"ping"})"), R"({"ok":true})");
}

TEST_F(PipeServerTest, AValueNestedFarTooDeepIsABadRequestAndTheConnectionServesOn) {
  start();
  PipeClient c(pipe.path());
  // About 400 KB, well under the line limit.
  const std::string request = R"({"type":"account_cookies","url":"http://a.invalid/","cookies":)";
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(c.ask(request + deep + "}"),
            R"({"error":"bad request: nested deeper than 256 levels at line 1, column )" +
                std::to_string(request.size() + 256) + R"(","ok":false})");
  EXPECT_EQ(c.ask(R"({"type":"ping"})"), R"({"ok":true})");
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(PipeServerTest, ALineLongerThanTheLimitClosesTheConnection) {
  start({.max_line = 1024});
  PipeClient c(pipe.path());
  ASSERT_TRUE(c.send(std::string(1025, ' ')));  // no line feed yet
  EXPECT_EQ(c.line(), std::nullopt);
  const std::string ping = R"({"type":"ping"})";
  PipeClient over(pipe.path());
  EXPECT_EQ(over.ask(std::string(1025 - ping.size(), ' ') + ping), std::nullopt);
  PipeClient fits(pipe.path());
  EXPECT_EQ(fits.ask(std::string(1024 - ping.size(), ' ') + ping), R"({"ok":true})");
}

TEST_F(PipeServerTest, ClientsBeyondTheCapAreClosedAndAFreedPlaceIsServedAgain) {
  start({.max_clients = 3});
  const std::string ping = R"({"type":"ping"})", pong = R"({"ok":true})";
  std::vector<std::unique_ptr<PipeClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<PipeClient>(pipe.path()));
    ASSERT_EQ(held.back()->ask(ping), pong);
  }
  PipeClient refused(pipe.path());
  ASSERT_TRUE(refused.connected());
  EXPECT_EQ(refused.ask(ping), std::nullopt);
  EXPECT_EQ(held[0]->ask(ping), pong);
  // One leaves; its place is free once its thread has seen it go, which the next attempts
  // meet sooner or later.
  held.pop_back();
  std::optional<std::string> answer;
  for (int attempt = 0; attempt < 1000 && !answer; ++attempt)
    answer = PipeClient(pipe.path()).ask(ping);
  EXPECT_EQ(answer, pong);
  EXPECT_EQ(handled.load(), 5);
}

// The sweeper runs every quarter of the time-out on the held clock; each step moves the clock by
// one such interval and waits until the sweep of that moment is over.
class IdleSweep {
 public:
  static constexpr std::chrono::milliseconds kTimeout{30000}, kEvery{kTimeout / 4};
  explicit IdleSweep(std::shared_ptr<ovik::test::TestClock> clock) : clock_(std::move(clock)) {}
  bool step(int intervals = 1) {
    if (!clock_->wait_sleeper(kEvery)) return false;
    clock_->advance(kEvery * intervals);
    return clock_->wait_sleeper(kEvery);
  }

 private:
  std::shared_ptr<ovik::test::TestClock> clock_;
};

TEST_F(PipeServerTest, IdleClientsAreClosedAfterTheTimeOutAndTheirPlacesServeOthers) {
  auto clock = ovik::test::held_clock();
  IdleSweep sweep(clock);
  start({.max_clients = 2, .idle_timeout = IdleSweep::kTimeout, .clock = clock});
  const std::string ping = R"({"type":"ping"})", pong = R"({"ok":true})";
  PipeClient asked(pipe.path()), trickle(pipe.path());
  ASSERT_EQ(asked.ask(ping), pong);
  ASSERT_EQ(trickle.ask(ping), pong);
  // Bytes that never make a whole request don't count as use.
  ASSERT_TRUE(trickle.send(R"({"type":)"));
  EXPECT_EQ(PipeClient(pipe.path()).ask(ping), std::nullopt) << "both places are taken";

  ASSERT_TRUE(sweep.step(3));  // three quarters of the time-out: both stay
  EXPECT_TRUE(asked.open_now());
  EXPECT_TRUE(trickle.open_now());
  ASSERT_TRUE(sweep.step());
  EXPECT_TRUE(asked.sees_end());
  EXPECT_TRUE(trickle.sees_end());
  // Their places are free once their threads have ended, which the next attempts meet.
  std::optional<std::string> answer;
  for (int attempt = 0; attempt < 1000 && !answer; ++attempt)
    answer = PipeClient(pipe.path()).ask(ping);
  EXPECT_EQ(answer, pong);
  EXPECT_EQ(handled.load(), 3) << "the half-sent request was not carried out";
}

TEST_F(PipeServerTest, ARequestBeingAnsweredIsNeverCutOffAndItsTimeOutCountsFromTheAnswer) {
  auto clock = ovik::test::held_clock();
  IdleSweep sweep(clock);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  while_handling = [&] {
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  };
  start({.idle_timeout = IdleSweep::kTimeout, .clock = clock});
  PipeClient c(pipe.path());
  ASSERT_TRUE(c.send(R"({"type":"ping"})"
                     "\n"));
  entered.get_future().wait();
  ASSERT_TRUE(sweep.step(8));  // twice the time-out while the handler works
  release.set_value();
  EXPECT_EQ(c.line(), R"({"ok":true})");
  ASSERT_TRUE(sweep.step(3));
  EXPECT_TRUE(c.open_now());
  ASSERT_TRUE(sweep.step());
  EXPECT_TRUE(c.sees_end());
}

TEST_F(PipeServerTest, APeerOfAnotherUserIsClosedWithoutAReply) {
  // The check compares the peer's uid with the allowed one; we pose as a stranger to it.
  start({.allowed_uid = geteuid() + 1});
  PipeClient c(pipe.path());
  ASSERT_TRUE(c.connected());
  c.send(R"({"type":"catch_download","url":"http://a/1"})"
         "\n");
  EXPECT_EQ(c.line(), std::nullopt);
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(PipeServerTest, AClientWhoseThreadCanNotStartIsClosedAndTheNextIsServed) {
  start({.start_thread = test::failing_start(1)});
  PipeClient first(pipe.path());
  ASSERT_TRUE(first.connected());
  first.send(R"({"type":"ping"})"
             "\n");
  EXPECT_EQ(first.line(), std::nullopt);
  PipeClient next(pipe.path());
  EXPECT_EQ(next.ask(R"({"type":"ping"})"), R"({"ok":true})");
  EXPECT_EQ(handled.load(), 1);
  std::lock_guard lock(mu);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("ipc: can't serve a client: Couldn't start a thread")) << logs[0];
}

TEST_F(PipeServerTest, ASecondCopyCantListenAndTheFirstServesOn) {
  start();
  auto second = PipeServer::listen(pipe.env(), [](const Request&) { return PipeReply{}; });
  ASSERT_FALSE(second);
  const std::string name = pipe::pipe_name(pipe.env());
  EXPECT_EQ(second.error().rfind("ipc: can't listen on " + name + " (another copy running?): ", 0),
            0u)
      << second.error();
  PipeClient c(pipe.path());
  EXPECT_EQ(c.ask(R"({"type":"ping"})"), R"({"ok":true})");
}

TEST_F(PipeServerTest, AStaleSocketFileIsReplaced) {
  // A socket file nobody listens on, as a crashed copy leaves it.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  pipe.path().copy(a.sun_path, sizeof a.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
  start();
  PipeClient c(pipe.path());
  EXPECT_EQ(c.ask(R"({"type":"ping"})"), R"({"ok":true})");
}

TEST_F(PipeServerTest, StoppingClosesOpenConnectionsAndReturns) {
  start();
  PipeClient idle(pipe.path());
  EXPECT_EQ(idle.ask(R"({"type":"ping"})"), R"({"ok":true})");
  thread.request_stop();
  thread.join();  // returns although a client is still connected
  EXPECT_EQ(idle.line(), std::nullopt);
}

TEST(PipeServerTask, RefusedNamesAndFoldersAreReportedOnce) {
  test::PipeEnv pipe;
  std::vector<std::string> lines;
  auto run = [&] {
    pipe_server_task(std::stop_token{}, pipe.env(), [](const Request&) { return PipeReply{}; },
                     {.log = [&](const std::string& l) { lines.push_back(l); }});
  };
  pipe.set("DOWNLOADER_IPC_NAME", "");  // taken as it is, never the built-in name
  run();
  pipe.set("DOWNLOADER_IPC_NAME", "a/b");
  run();
  pipe.set("DOWNLOADER_IPC_NAME", std::string(200, 'n'));
  run();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ipc: bad socket name : the name is empty");
  EXPECT_EQ(lines[1].rfind("ipc: bad socket name a/b: ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("ipc: bad socket name nnn", 0), 0u);
}

TEST(PipePath, TheSocketFolderIsOursAlone) {
  test::TempDir d;
  auto env_with = [&](std::optional<std::string> runtime) {
    return [runtime](std::string_view k) -> std::optional<std::string> {
      if (k == "XDG_RUNTIME_DIR") return runtime;
      return std::nullopt;
    };
  };
  chmod(d.path().c_str(), 0700);
  EXPECT_EQ(pipe::socket_path("p", true, env_with(d.path().string())), d.path().string() + "/p");
  // A runtime folder others may enter is not used; the private fallback folder is.
  chmod(d.path().c_str(), 0755);
  const std::string fallback = "/tmp/ovik-" + std::to_string(geteuid());
  EXPECT_EQ(pipe::socket_path("p", true, env_with(d.path().string())), fallback + "/p");
  EXPECT_EQ(pipe::socket_path("p", true, env_with(std::nullopt)), fallback + "/p");
  struct stat st {};
  ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(pipe::pipe_name([](std::string_view) { return std::nullopt; }), "com.brunlax.ipc");
  EXPECT_EQ(pipe::pipe_name([](std::string_view) { return std::string("\xff"); }),
            "com.brunlax.ipc");
}

}  // namespace
}  // namespace ovik::bridge
