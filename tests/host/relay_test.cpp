/*
 * Tests the relay between a browser and the application at three levels: single frames,
 * relay_messages over pipes in this process, and the host program in a child process. Towards the
 * browser a message is a frame, four bytes of body length with the low byte first and then JSON;
 * towards the application it is one line on a Unix socket. ScriptedApp plays the application and
 * records what it was sent. FakeClock stands in for the relay's clock and sleep, so that long
 * waits take no real time.
 */
#include "host/relay.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/pipe_peer.hpp"

namespace ovik::host {
namespace {

using json = nlohmann::json;

// A given length overrides the body's own, which lets a test announce more than it sends. The low
// byte goes first: 1048577 is 0x100001 and becomes the bytes 01 00 10 00.
std::string frame_of(std::string_view body, std::optional<uint32_t> length = std::nullopt) {
  const uint32_t n = length.value_or(static_cast<uint32_t>(body.size()));
  std::string f;
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return f + std::string(body);
}

// The frames of a host's output.
std::vector<json> frames_in(std::string_view out) {
  std::vector<json> v;
  while (out.size() >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(out.data());
    // The cast keeps a top byte of 0x80 or more from being shifted into the sign of an int.
    const uint32_t n = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    // A body that is not JSON throws here and fails the test.
    v.push_back(json::parse(out.substr(4, n)));
    out.remove_prefix(4 + n);
  }
  return v;
}

TEST(HostFrames, EachFrameFaultHasItsOwnOutcome) {
  struct Source {
    std::string data;
    size_t pos = 0;
    // Hands out as much as is asked for while data lasts, then 0, which means the end of input.
    // The function points into this Source, which must outlive it; pos tells afterwards how much
    // was taken.
    ReadFn fn() {
      return [this](char* buf, size_t n) {
        const size_t k = std::min(n, data.size() - pos);
        std::copy_n(data.data() + pos, k, buf);
        pos += k;
        return static_cast<long>(k);
      };
    }
  };
  auto read = [](std::string data, size_t* consumed = nullptr) {
    Source s{std::move(data)};
    Frame f = read_frame(s.fn());
    if (consumed) *consumed = s.pos;
    return f;
  };
  EXPECT_TRUE(std::holds_alternative<FrameEnd>(read("")));
  // A header that is cut short counts as the end of input, like no input at all. Once a header is
  // complete, a missing body is an error, as the case that announces 10 bytes and sends 4 shows.
  EXPECT_TRUE(std::holds_alternative<FrameEnd>(read("\x02\x00")));
  size_t consumed = 0;
  EXPECT_TRUE(std::holds_alternative<FrameTooLarge>(
      read(frame_of(std::string(16, ' '), 1048577), &consumed)));
  EXPECT_EQ(consumed, 4u);  // the body is never read
  auto empty = read(frame_of(""));
  ASSERT_TRUE(std::holds_alternative<FrameError>(empty));
  EXPECT_FALSE(std::get<FrameError>(empty).text.empty());
  auto cut = read(frame_of("{\"a\"", 10));
  ASSERT_TRUE(std::holds_alternative<FrameError>(cut));
  EXPECT_EQ(std::get<FrameError>(cut).text, "the input ended inside a message");
  auto spaced = read(frame_of(" \n{\"b\":1, \"a\":2}\t "));
  ASSERT_TRUE(std::holds_alternative<json>(spaced));
  EXPECT_EQ(std::get<json>(spaced).dump(), R"({"a":2,"b":1})");
  // The largest frame is accepted.
  std::string big = "\"" + std::string(kMaxFrame - 2, 'x') + "\"";
  EXPECT_TRUE(std::holds_alternative<json>(read(frame_of(big))));
}

TEST(HostFrames, AReplyOverTheLimitIsReplacedByItsErrorObject) {
  const std::string fits = "\"" + std::string(kMaxFrame - 2, 'x') + "\"";
  EXPECT_EQ(encode_frame(json(std::string(kMaxFrame - 2, 'x'))), frame_of(fits));
  // One letter more than in the line above, so with its quotes the value is one byte over the
  // limit.
  EXPECT_EQ(encode_frame(json(std::string(kMaxFrame - 1, 'x'))),
            frame_of(R"({"error":"reply too large","ok":false})"));
}

// An application that answers each request line with whatever `script` says; an answer that
// does not end in a line feed closes that connection after it (an empty one: without a reply).
class ScriptedApp {
 public:
  // Listens before the thread starts, so a client can connect as soon as the constructor returns,
  // even if accept has not been reached yet. The thread comes last because it uses the socket and
  // the script.
  ScriptedApp(const std::string& path, std::function<std::string(const std::string&)> script)
      : script_(std::move(script)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed structure then supplies the
    // closing zero.
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(fd_, 8);
    thread_ = std::thread([this] { loop(); });
  }
  // The shutdown wakes the thread from accept, which then fails and ends the loop. The socket is
  // closed after the join, so the thread never uses a closed descriptor. A client that is still
  // connected would hold up the join.
  ~ScriptedApp() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int connections() const { return connections_.load(); }
  // Returns a copy made under the lock, since the thread may add lines while the test reads.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Serves one connection at a time; a further client waits in the queue until the current one is
  // closed.
  void loop() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      std::string buf;
      char b[4096];
      bool open = true;
      while (open) {
        ssize_t n = recv(c, b, sizeof b, 0);
        if (n <= 0) break;
        buf.append(b, static_cast<size_t>(n));
        size_t lf;
        // One recv may bring several lines or part of one. Whole lines are answered in order, and
        // a rest without a line feed waits in buf for more.
        while (open && (lf = buf.find('\n')) != std::string::npos) {
          std::string line = buf.substr(0, lf + 1);
          buf.erase(0, lf + 1);
          {
            std::lock_guard lock(mu_);
            // Stored before the answer is sent, so a test that has seen the reply also finds the
            // line.
            lines_.push_back(line);
          }
          std::string answer = script_(line);
          // Without MSG_NOSIGNAL a client that has gone away would end the whole test program with
          // SIGPIPE.
          send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
          open = !answer.empty() && answer.back() == '\n';
        }
      }
      close(c);
    }
  }
  int fd_;
  std::function<std::string(const std::string&)> script_;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class Relay : public ::testing::Test {
 protected:
  // Runs the relay over `input` and returns the frames it wrote.
  std::vector<json> run(const std::string& input) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    std::string output;
    std::thread reader([&] {
      char b[65536];
      ssize_t n;
      while ((n = read(out[0], b, sizeof b)) > 0) output.append(b, static_cast<size_t>(n));
    });
    std::thread writer([&] {
      (void)!write(in[1], input.data(), input.size());
      close(in[1]);
    });
    relay_messages(in[0], out[1], options);
    // The read end stays open until the writer is done, since a write to a pipe without a reader
    // could raise SIGPIPE.
    writer.join();
    close(in[0]);
    // Gives the reader its end of input; joined before this, it would wait forever.
    close(out[1]);
    reader.join();
    close(out[0]);
    return frames_in(output);
  }
  // The host's clock while it waits for a started application: each nap moves it on.
  struct FakeClock {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::milliseconds elapsed{0};
    int naps = 0;
    std::function<void(int)> on_nap = {};
    // Time moves through sleep alone, by exactly the duration asked for. Both functions point to
    // this clock, so it must live as long as the options are used.
    void install(RelayOptions& o) {
      o.now = [this] { return start + elapsed; };
      o.sleep = [this](std::chrono::milliseconds d) {
        elapsed += d;
        ++naps;
        // Called after the counters have moved, so the first nap reports 1.
        if (on_nap) on_nap(naps);
      };
    }
  };
  // Gives the relay a socket path of the test's own. It stands before the options, which are built
  // from its environment.
  test::PipeEnv pipe_env;
  RelayOptions options{.env = pipe_env.env()};
  FakeClock clock;
};

TEST_F(Relay, EachFrameGetsTheAppsAnswerOverOneConnection) {
  // The first reply is given just for the exact compact line, so a request with other spacing or
  // key order would fail the check on z. The reply itself has blanks and unsorted keys, which the
  // relay must also put right.
  ScriptedApp app(pipe_env.path(), [](const std::string& line) {
    return line == "{\"a\":2,\"b\":[1,{\"c\":1,\"d\":0}]}\n" ? std::string(R"( {"z":1, "ok":true} )"
                                                                           "\n")
                                                             : std::string(R"({"ok":true})"
                                                                           "\n");
  });
  auto out = run(frame_of(R"(  {"b":[1,{"d":0,"c":1}],"a":2}  )") + frame_of(R"({"type":"ping"})"));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].dump(), R"({"ok":true,"z":1})");
  EXPECT_EQ(out[1].dump(), R"({"ok":true})");
  // The application got compact lines with sorted keys (nested objects too).
  EXPECT_EQ(app.lines()[0], "{\"a\":2,\"b\":[1,{\"c\":1,\"d\":0}]}\n");
  EXPECT_EQ(app.connections(), 1);
}

TEST_F(Relay, ABadReplyKeepsTheConnectionAndAClosedOneIsReopenedOnce) {
  // Atomic because the script runs in the application's thread.
  std::atomic<int> n{0};
  ScriptedApp app(pipe_env.path(), [&](const std::string&) -> std::string {
    switch (n++) {
      case 0:
        return "not json\n";
      case 1:
        return R"({"ok":true})"
               "\n";
      case 2:
        return "";  // closes: the relay reconnects and sends again
      default:
        return R"({"again":true})"
               "\n";
    }
  });
  // Three messages make four script calls: a bad line, a good one, a hang-up, and the third
  // message once more on the second connection. A bad reply costs the message its answer but not
  // the connection.
  auto out = run(frame_of("{}") + frame_of("{}") + frame_of("{}"));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].dump(), R"({"error":"bad reply from the app","ok":false})");
  EXPECT_EQ(out[1].dump(), R"({"ok":true})");
  EXPECT_EQ(out[2].dump(), R"({"again":true})");
  EXPECT_EQ(app.connections(), 2);
}

TEST_F(Relay, AnAnswerTheAppClosedAfterIsTakenAndTheRequestNotSentAgain) {
  std::atomic<int> asked{0};
  ScriptedApp app(pipe_env.path(), [&](const std::string&) {
    ++asked;
    return std::string(R"({"accepted":true,"ok":true})");  // no line feed, then closed
  });
  // The application has already acted on a request it answered, so sending it again would hand
  // over the same download twice. An answer that ends with the connection instead of a line feed
  // is therefore taken as complete. Both connections end this way, hence two of them for two
  // messages.
  auto out = run(frame_of(R"({"type":"catch_download","url":"http://a/f"})") + frame_of("{}"));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].dump(), R"({"accepted":true,"ok":true})");
  EXPECT_EQ(out[1].dump(), R"({"accepted":true,"ok":true})");
  EXPECT_EQ(asked.load(), 2);  // once per message
  EXPECT_EQ(app.connections(), 2);
}

TEST_F(Relay, AnAppThatAlwaysHangsUpGetsTwoAttempts) {
  ScriptedApp app(pipe_env.path(), [](const std::string&) { return std::string(); });
  auto out = run(frame_of("{}") + frame_of("{}"));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].dump(), R"({"error":"the app closed the connection","ok":false})");
  // Two messages with two attempts each. Giving up on the first does not stop the relay from
  // trying again for the second.
  EXPECT_EQ(app.connections(), 4);
}

TEST_F(Relay, WithoutTheAppEachMessageSaysWhyAndTheHostStays) {
  // No DOWNLOADER_APP and no ovik beside the test program.
  auto out = run(frame_of("{}") + frame_of("{}"));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(
      out[1].dump(),
      R"({"error":"can't reach the app: OVIK isn't installed next to its browser helper","ok":false})");

  // Started, but its pipe never opens: the last connection error after the limit.
  int launched = 0;
  // An empty optional means that the start worked; a text would be the reason why it did not.
  options.launch = [&]() -> std::optional<std::string> {
    ++launched;
    return std::nullopt;
  };
  clock.install(options);
  out = run(frame_of("{}"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dump(),
            R"({"error":"can't reach the app: No such file or directory","ok":false})");
  EXPECT_EQ(launched, 1);
  // An attempt every 150 ms; the first one that fails more than 15 s after the start is the last.
  EXPECT_EQ(clock.naps, 101);
  EXPECT_EQ(clock.elapsed, std::chrono::milliseconds(15150));
}

TEST_F(Relay, AnAppStartedByTheHostGetsTheMessageOnceItsPipeOpens) {
  // Created from within the nap hook but held out here, so that the application is still there
  // after run() returns and its lines can be read.
  std::unique_ptr<ScriptedApp> app;
  options.launch = [] { return std::optional<std::string>(); };
  clock.install(options);
  // The application opens its pipe on the host's tenth look.
  clock.on_nap = [&](int nap) {
    if (nap == 10)
      app = std::make_unique<ScriptedApp>(pipe_env.path(), [](const std::string&) {
        return std::string(R"({"ok":true})"
                           "\n");
      });
  };
  auto out = run(frame_of(R"({"type":"ping"})"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dump(), R"({"ok":true})");
  // The attempt right after the tenth nap succeeds, so no further nap follows.
  EXPECT_EQ(clock.naps, 10);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->lines(), std::vector<std::string>{"{\"type\":\"ping\"}\n"});
}

TEST_F(Relay, FrameFaultsAreAnsweredOnceAndEndTheHost) {
  ScriptedApp app(pipe_env.path(), [](const std::string&) {
    return std::string(R"({"ok":true})"
                       "\n");
  });
  // The announced body is not read, so where the next frame starts is unknown. The host answers
  // once and stops, and the "{}" behind it gets no reply. The unreadable body in the next run ends
  // it in the same way.
  auto out = run(frame_of("", 1048577) + frame_of("{}"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dump(), R"({"error":"message too large","ok":false})");
  out = run(frame_of("{]") + frame_of("{}"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["ok"], false);
  EXPECT_EQ(run("").size(), 0u);
  EXPECT_EQ(run("\x01\x00").size(), 0u);
  EXPECT_EQ(app.connections(), 0);
  // A message that grows past the limit when written compactly is not sent on.
  std::string numbers = "[";
  // Each "9E9," takes 4 bytes here but is written back as "9000000000.0," with 13. The 150,000
  // numbers thus grow from about 600 KB to nearly 2 MB.
  for (size_t i = 0; numbers.size() < 600000; ++i) numbers += "9E9,";
  numbers += "1]";
  out = run(frame_of(numbers) + frame_of("{}"));
  // Here the frame was read to its end and is valid JSON, so the host knows where the next one
  // starts and goes on to answer it.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].dump(), R"({"error":"message too large","ok":false})");
  EXPECT_EQ(out[1].dump(), R"({"ok":true})");
}

TEST_F(Relay, ValuesNestedFarTooDeepGetTheHostsErrorObjects) {
  // About 400 KB each way, well under the frame limit.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  std::atomic<int> n{0};
  // The first answer is the deep value on a line of its own, the later ones are ordinary.
  ScriptedApp app(pipe_env.path(), [&](const std::string&) {
    return (n++ == 0 ? deep : std::string(R"({"ok":true})")) + "\n";
  });
  // From the application: a bad reply; the next message is answered on the same connection.
  auto out = run(frame_of("{}") + frame_of("{}"));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].dump(), R"({"error":"bad reply from the app","ok":false})");
  EXPECT_EQ(out[1].dump(), R"({"ok":true})");
  EXPECT_EQ(app.connections(), 1);
  // From the browser: a body that can't be read, answered once, and nothing goes to the app.
  out = run(frame_of(deep) + frame_of("{}"));
  ASSERT_EQ(out.size(), 1u);
  // 256 brackets are accepted, and the 257th, at column 257, is the first one too many.
  EXPECT_EQ(out[0].dump(),
            R"({"error":"nested deeper than 256 levels at line 1, column 257","ok":false})");
  // Both lines come from the first run; the second run added none.
  EXPECT_EQ(app.lines().size(), 2u);
}

TEST(LaunchApp, TheStartedProgramLeavesNoZombie) {
  auto env = [](std::string_view k) -> std::optional<std::string> {
    if (k == "DOWNLOADER_APP") return std::string("/bin/true");
    return std::nullopt;
  };
  EXPECT_EQ(launch_app(env), std::nullopt);
  errno = 0;
  // -1 with ECHILD means that there is no child left of any kind. A child still running would give
  // 0, and a zombie its process number.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);  // the only child we had is gone, reaped
  auto missing = [](std::string_view k) -> std::optional<std::string> {
    if (k == "DOWNLOADER_APP") return std::string("/nonexistent/ovik");
    return std::nullopt;
  };
  // A program that can't be started comes back as the system's error text.
  EXPECT_EQ(launch_app(missing), "No such file or directory");
}

// The program itself, run with `input` on its standard input and the pipe of `pipe_env`; with
// `reader_gone` nobody reads its standard output any more.
struct HostRun {
  // The raw value from waitpid: ask WIFEXITED before taking an exit code from it.
  int status = 0;
  std::string output;
};
HostRun run_host(const test::PipeEnv& pipe_env, const std::string& input, const char* app,
                 bool reader_gone = false, const char* app_store = nullptr) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  // Closed before the fork, so that neither process holds a read end and the host's first write
  // finds the pipe broken.
  if (reader_gone) close(out[0]);
  const std::string runtime = pipe_env.dir().string();
  const std::string name = pipe::pipe_name(pipe_env.env());
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // A write end left open in the child would keep its own standard input from ever ending.
    close(in[1]);
    if (!reader_gone) close(out[0]);
    // What a browser leaves it: the default action, which would end the program.
    signal(SIGPIPE, SIG_DFL);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("DOWNLOADER_IPC_NAME", name.c_str(), 1);
    setenv("DOWNLOADER_APP", app, 1);
    if (app_store) {
      setenv("OVIK_FAKE_APP_STORE", app_store, 1);
      // A test key for the store's secrets instead of the desktop's keyring.
      setenv("DOWNLOADER_DATA_KEY", std::string(64, 'a').c_str(), 1);
    }
    // A browser passes the address of the calling extension as an argument in the same way.
    execl(OVIK_HOST_BIN, OVIK_HOST_BIN, "chrome-extension://x/", nullptr);
    // Reached when execl fails. It leaves at once, without running the test program's exit
    // handlers in the child.
    _exit(127);
  }
  close(in[0]);
  // The parent's copy has to go, or the read loop below would never see the end of the output.
  close(out[1]);
  // Written in full before any output is read, so the input must fit into the pipe's buffer.
  // Larger input would need a writer thread as in Relay.
  EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // The end of its input is what makes the host finish.
  close(in[1]);
  HostRun r;
  if (!reader_gone) {
    char b[4096];
    ssize_t n;
    while ((n = read(out[0], b, sizeof b)) > 0) r.output.append(b, static_cast<size_t>(n));
    close(out[0]);
  }
  EXPECT_EQ(waitpid(pid, &r.status, 0), pid);
  return r;
}

// Frames on its standard input, the application started through DOWNLOADER_APP, exit code 0.
TEST(HostProgram, StartsTheAppAndRelaysToIt) {
  test::PipeEnv pipe_env;
  auto r = run_host(pipe_env, frame_of(R"({"type":"ping"})") + frame_of(R"({"type":"hello"})"),
                    OVIK_FAKE_APP);
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  auto frames = frames_in(r.output);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].dump(), R"({"ok":true})");
  EXPECT_EQ(frames[1].dump(), R"({"ok":true})");
}

// The bodies of a host's output frames, as written.
std::vector<std::string> bodies_in(std::string_view out) {
  std::vector<std::string> v;
  while (out.size() >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(out.data());
    const uint32_t n = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    v.emplace_back(out.substr(4, n));
    // The length is cut to what is there, so output that ends inside a body gives a shorter text
    // instead of going past the end.
    out.remove_prefix(4 + std::min<size_t>(n, out.size() - 4));
  }
  return v;
}

TEST(HostProgram, EachRequestGetsTheApplicationsReplyWithSortedKeys) {
  test::PipeEnv pipe_env;
  test::TempDir store;
  // The replies are checked by position below, so the order matters here. Of the two links in
  // add_links the mailto address is not counted, which explains its count of 1.
  const char* requests[] = {
      R"({"type":"hello","version":"1.0"})",
      R"( {"type":"ping"} )",
      R"({"url":"http://127.0.0.1:9/f.zip","type":"catch_download","size":5000})",
      R"({"type":"add_links","links":[{"url":"http://h.example/a.zip"},{"url":"mailto:x@y.example"}]})",
      R"({"type":"account_cookies","url":"https://example.com/","cookies":[{"domain":"example.com","name":"sid","value":"1"}]})",
      R"({"type":"nope"})",
  };
  std::string input;
  for (const char* r : requests) input += frame_of(r);
  auto r = run_host(pipe_env, input, OVIK_FAKE_APP, false, store.path().c_str());
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  auto got = bodies_in(r.output);
  ASSERT_EQ(got.size(), std::size(requests));
  // Written compactly with sorted keys: re-encoding changes nothing.
  for (const auto& body : got) EXPECT_EQ(body, json::parse(body).dump());
  const json hello = json::parse(got[0]);
  // Sorted keys put appVersion first.
  EXPECT_EQ(hello.begin().key(), "appVersion");
  EXPECT_EQ(hello["appVersion"], "0.1.0");
  EXPECT_TRUE(hello["fileTypes"].is_array());
  EXPECT_EQ(hello["keys"].dump(), R"({"force":"ctrl","skip":"alt"})");
  EXPECT_EQ(hello["ok"], true);
  EXPECT_TRUE(hello["siteExceptions"].is_array());
  EXPECT_EQ(got[1], R"({"ok":true})");
  // The identifier differs from run to run, so it is taken from the reply and put into the
  // expected text; 36 is the length of a UUID with its hyphens. A reply without one gives empty
  // text and fails on the size.
  const std::string id = json::parse(got[2]).value("catchId", "");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(got[2], R"({"accepted":true,"catchId":")" + id + R"(","ok":true})");
  EXPECT_EQ(got[3], R"({"accepted":true,"count":1,"ok":true})");
  EXPECT_EQ(got[4], R"({"accepted":true,"count":1,"host":"example.com","ok":true})");
  // Start and end are fixed, the reason between them is left open.
  EXPECT_TRUE(got[5].starts_with(R"({"error":"bad request: )")) << got[5];
  EXPECT_TRUE(got[5].ends_with(R"(","ok":false})")) << got[5];
}

TEST(HostProgram, ABrowserGoneBeforeTheReplyEndsItOrderly) {
  test::PipeEnv pipe_env;
  // No application to start: the reply comes at once and meets a closed standard output.
  auto r = run_host(pipe_env, frame_of(R"({"type":"ping"})"), "/nonexistent/ovik", true);
  // A host ended by SIGPIPE would not count as exited, and the message then names the signal.
  ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status);
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
}

}  // namespace
}  // namespace ovik::host
