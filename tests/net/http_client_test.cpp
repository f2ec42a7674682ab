#include "net/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "clients.hpp"
#include "net/probe.hpp"
#include "net/proxy.hpp"
#include "support/http_server.hpp"
#include "support/server_process.hpp"
#include "support/wait_until.hpp"

namespace ovik {
namespace {

using namespace std::chrono_literals;
using test::direct_client;
using test::HttpServer;
using test::Resource;
using test::Responder;
using test::SeenRequest;

HttpRequest at(std::string url, std::vector<HttpHeaderLine> headers = {},
               std::optional<std::string> range = std::nullopt) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.range = std::move(range);
  return r;
}

Resource text(std::string body) {
  Resource r;
  r.body = std::move(body);
  return r;
}

Resource sized(int64_t size) {
  Resource r;
  r.size = size;
  return r;
}

struct Collected {
  HttpTransfer transfer;
  std::string body;
};

Result<Collected> get(const HttpClient& c, HttpRequest req, std::stop_token stop = {}) {
  Collected out;
  HttpSink sink;
  sink.on_body = [&](std::string_view piece) {
    out.body += piece;
    return true;
  };
  auto t = c.perform(req, sink, stop);
  if (!t) return fail(t.error());
  out.transfer = std::move(*t);
  return out;
}

// `threads` threads at once, each through its own clone of `client`, fetch `ranges` ranges of
// 10,000 bytes of the pattern at `url` one after the other (as segment workers do), from byte
// `first` on: how many came back whole and right.
int fetch_ranges_from_threads(const HttpClient& client, const std::string& url, int threads,
                              int ranges, int64_t first) {
  std::atomic<int> good{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const HttpClient clone = client;
      for (int i = 0; i < ranges; ++i) {
        const int64_t start = first + (t * ranges + i) * 10'000;
        auto r = get(clone, at(url, {}, fmt::format("{}-{}", start, start + 9'999)));
        if (r && r->body == test::pattern_bytes(start, 10'000)) ++good;
      }
    });
  }
  for (auto& w : workers) w.join();
  return good.load();
}

TEST(HttpClient, BaseRequestHeadersAndRawBodies) {
  HttpServer server;
  Resource gz;
  gz.body = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8) + "not really gzip";
  gz.extra_headers = {"Content-Encoding: gzip", "Set-Cookie: session=abc; Path=/"};
  server.serve("/f", gz);
  const HttpClient client = direct_client();

  auto first = get(client, at(server.url("/f")));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->transfer.head.status, 200);
  EXPECT_EQ(first->body, gz.body);  // handed over exactly as sent, never decoded

  HttpRequest own_agent = at(server.url("/f"), {{"User-Agent", "Agent/2", false}});
  ASSERT_TRUE(get(client, own_agent));

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("User-Agent"), "OVIK/0.1.0");
  EXPECT_EQ(seen[1].header("User-Agent"), "Agent/2");
  for (const auto& r : seen) {
    EXPECT_FALSE(r.header("Accept-Encoding")) << "the client must not ask for content coding";
    EXPECT_FALSE(r.header("Cookie")) << "no cookie store: a Set-Cookie is never sent back";
  }
}

TEST(HttpClient, RangedGetAndHeadBeforeBody) {
  HttpServer server;
  server.serve("/big", sized(5'000'000));
  const HttpClient client = direct_client();

  bool head_seen_first = false;
  std::string body;
  HttpSink sink;
  sink.on_head = [&](const HttpResponseHead& h) {
    head_seen_first = body.empty();
    EXPECT_EQ(h.status, 206);
    EXPECT_EQ(*h.headers.first("content-range"), "bytes 1000000-1999999/5000000");
    EXPECT_EQ(h.final_url, server.url("/big"));
    return true;
  };
  sink.on_body = [&](std::string_view piece) {
    body += piece;
    return true;
  };
  auto t = client.perform(at(server.url("/big"), {}, "1000000-1999999"), sink);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(head_seen_first);
  EXPECT_EQ(t->body_bytes, 1'000'000);
  EXPECT_EQ(body, test::pattern_bytes(1'000'000, 1'000'000));
  EXPECT_EQ(server.requests()[0].header("Range"), "bytes=1000000-1999999");

  // A head-only caller never reads the body of a large answer.
  auto head = client.fetch_head(at(server.url("/big")));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(*head->headers.first("Content-Length"), "5000000");
  // A probe never waits for a body: a one-byte answer that comes with its head is read and the
  // connection kept; one whose byte comes later costs at most a connection of its own.
  const size_t before = server.connections_accepted();
  for (int i = 0; i < 3; ++i) {
    HttpRequest probe = at(server.url("/big"), {}, "0-0");
    probe.head_only = true;
    auto one = client.fetch_head(probe);
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(one->status, 206);
  }
  EXPECT_GE(server.connections_accepted(), before + 1);
  EXPECT_LE(server.connections_accepted(), before + 3);
}

TEST(HttpClient, FollowsTenRedirectsButNotEleven) {
  HttpServer server;
  for (int i = 1; i <= 11; ++i) {
    server.redirect(fmt::format("/hop{}", i), fmt::format("/hop{}", i - 1));
  }
  server.serve("/hop0", text("landed"));
  const HttpClient client = direct_client();

  auto ten = get(client, at(server.url("/hop10")));
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->body, "landed");
  EXPECT_EQ(ten->transfer.head.final_url, server.url("/hop0"));

  auto eleven = get(client, at(server.url("/hop11")));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind(), AppError::Kind::Network);
  EXPECT_TRUE(server.requests_for("/hop0").size() == 1) << "the 11th hop must not be followed";
}

// Credentials a caller put on a request stay with its origin: a redirect to another port (another
// origin on the same address) arrives without them, a redirect on the same origin keeps them.
TEST(HttpClient, CredentialsNeverFollowARedirectToAnotherOrigin) {
  HttpServer a, b;
  b.serve("/target", text("b"));
  a.serve("/target", text("a"));
  a.redirect("/away", b.url("/target"));
  a.redirect("/here", "/target");
  const HttpClient client = direct_client();
  const std::vector<HttpHeaderLine> creds = {{"Authorization", "Basic dTpw", true},
                                             {"Cookie", "sid=secret", true}};

  ASSERT_TRUE(get(client, at(a.url("/away"), creds)));
  ASSERT_TRUE(get(client, at(a.url("/here"), creds)));

  const auto other = b.requests_for("/target");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_FALSE(other[0].header("Authorization"));
  EXPECT_FALSE(other[0].header("Cookie"));
  const auto same = a.requests_for("/target");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].header("Authorization"), "Basic dTpw");
  EXPECT_EQ(same[0].header("Cookie"), "sid=secret");
}

TEST(HttpClient, ReadLimitCountsEachWaitNotTheWholeTransfer) {
  HttpServer server;
  Resource slow_head = text("x");
  slow_head.head_delay = 5s;
  server.serve("/slow-head", slow_head);
  Resource stall = sized(1000);
  stall.stall_after = 400;
  stall.stall_for = 5s;
  server.serve("/stall", stall);
  // Four pauses of 150 ms: 600 ms in all, each below the 300 ms limit.
  server.handle("/trickle", [](const SeenRequest&, Responder& out) {
    out.send_head(200, {"Content-Length: 4"});
    for (int i = 0; i < 4; ++i) {
      out.stall(150ms);
      out.send("x");
    }
  });
  const HttpClient client = direct_client(HttpLimits{15s, 300ms});

  auto slow = get(client, at(server.url("/slow-head")));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), AppError::Kind::Network);

  std::string body;
  HttpSink sink;
  sink.on_body = [&](std::string_view p) {
    body += p;
    return true;
  };
  auto stalled = client.perform(at(server.url("/stall")), sink);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), AppError::Kind::Network);
  EXPECT_EQ(body.size(), 400u);

  auto trickle = get(client, at(server.url("/trickle")));
  ASSERT_TRUE(trickle) << trickle.error().message();
  EXPECT_EQ(trickle->body, "xxxx");
  server.release_stalls();
}

// A head is timed from its request as a whole, however its lines trickle in; a body wait by wait.
TEST(HttpClient, AHeadHasOneTimeLimitFromItsRequest) {
  HttpServer server;
  std::atomic<int64_t> fake_ms{1'000'000};
  std::atomic<bool> looked{false}, finished{false};
  HttpLimits limits{
      15s, 30s, [&] {
        looked = true;
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(fake_ms.load()));
      }};
  const HttpClient client = direct_client(limits);
  // 10 s pass on the client's clock once it has looked at it since the last step, so the server
  // never runs ahead of what the client has read.
  auto step = [&] {
    test::wait_until([&] { return looked.exchange(false) || finished; });
    fake_ms += 10'000;
  };
  // Ten pieces, each 10 s after the one before: 100 s in all.
  server.handle("/slow-head", [&](const SeenRequest&, Responder& out) {
    out.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n");
    for (int i = 0; i < 10 && !finished; ++i) {
      step();
      if (!out.send(fmt::format("X-Line-{}: v\r\n", i))) return;
    }
    out.send("\r\nok");
  });
  // A body piece goes out 10 s after the client has taken the one before, so no wait between
  // pieces can pass 10 s however late the client's thread runs.
  std::atomic<int> pieces_taken{0};
  server.handle("/slow-body", [&](const SeenRequest&, Responder& out) {
    out.send_head(200, {"Content-Length: 10"});
    for (int i = 0; i < 10; ++i) {
      test::wait_until([&] { return pieces_taken >= i; });
      fake_ms += 10'000;
      if (!out.send("x")) return;
    }
  });
  const struct {
    const char* path;
    bool arrives;
  } cases[] = {{"/slow-body", true}, {"/slow-head", false}};
  for (const auto& c : cases) {
    HttpSink sink;
    sink.on_body = [&](std::string_view piece) {
      pieces_taken += static_cast<int>(piece.size());
      return true;
    };
    auto r = client.perform(at(server.url(c.path)), sink);
    EXPECT_EQ(r.has_value(), c.arrives) << c.path;
    if (!r) {
      EXPECT_NE(r.error().message().find("The server's answer didn't come within 30 s."),
                std::string::npos)
          << r.error().message();
    }
  }
  finished = true;
}

TEST(HttpClient, AnAnswerThatEndsInsideItsHeadIsANetworkFailure) {
  HttpServer server;
  const char* cut_heads[] = {
      "HTTP/1.1 200 OK\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n",
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/5\r\nContent-Le",
  };
  int n = 0;
  for (const char* head : cut_heads) {
    SCOPED_TRACE(head);
    const std::string path = fmt::format("/cut{}", n++);
    server.handle(path, [head](const SeenRequest&, Responder& out) {
      out.send(head);
      out.close();
    });
    bool head_seen = false;
    HttpSink sink;
    sink.on_head = [&](const HttpResponseHead&) { return head_seen = true; };
    auto r = direct_client().perform(at(server.url(path)), sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Network);
    EXPECT_FALSE(head_seen);
  }
}

TEST(HttpClient, ConnectLimitCoversTheProxyHandshake) {
  HttpServer silent;  // accepts, never answers a SOCKS greeting
  ProxyConfig socks;
  socks.mode = ProxyMode::Manual;
  socks.url = fmt::format("socks5://127.0.0.1:{}", silent.port());
  socks.bypass = {};
  auto client = build_http_client(socks, std::nullopt, HttpLimits{300ms, 30s});
  ASSERT_TRUE(client);
  const auto started = std::chrono::steady_clock::now();
  auto r = client->fetch_head(at("http://example.invalid/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Network);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(HttpClient, StopTokenEndsAStalledTransferAtOnce) {
  HttpServer server;
  Resource stall = sized(1000);
  stall.stall_after = 10;
  stall.stall_for = 30s;
  server.serve("/stall", stall);
  const HttpClient client = direct_client();
  std::stop_source stop;
  std::thread canceller([&] {
    while (server.requests().empty()) std::this_thread::yield();
    stop.request_stop();
  });
  auto r = get(client, at(server.url("/stall")), stop.get_token());
  canceller.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->transfer.cancelled);
  server.release_stalls();
}

TEST(HttpClient, ClonesShareOnePoolAndASwapLeavesRunningTransfersAlone) {
  HttpServer server;
  server.serve("/small", text("hello"));
  Resource held = sized(100'000);
  held.stall_after = 50'000;
  held.stall_for = 10s;
  server.serve("/held", held);
  HttpClientSlot slot(direct_client());

  const HttpClient first = slot.current();
  ASSERT_TRUE(get(first, at(server.url("/small"))));
  ASSERT_TRUE(get(slot.current(), at(server.url("/small"))));
  EXPECT_EQ(server.connections_accepted(), 1u) << "clones reuse the pooled connection";

  // A transfer on the old client runs on while the slot gets a new client.
  std::optional<Result<Collected>> running;
  std::thread worker([&] { running = get(first, at(server.url("/held"))); });
  while (server.requests_for("/held").empty()) std::this_thread::yield();
  slot.set(direct_client());
  ASSERT_TRUE(get(slot.current(), at(server.url("/small"))));
  server.release_stalls();
  worker.join();
  ASSERT_TRUE(running && *running) << running->error().message();
  EXPECT_EQ((*running)->body, test::pattern_bytes(0, 100'000));
  EXPECT_EQ(slot.current().connections_opened(), 1) << "the new client starts with its own pool";
}

// Segment workers run one transfer each on clones of one client, all on the shared pool.
TEST(HttpClient, ClonesWorkFromManyThreadsAtOnce) {
  HttpServer server;
  server.serve("/big", sized(1'000'000));
  const HttpClient client = direct_client();
  constexpr int kThreads = 8, kRounds = 6;
  EXPECT_EQ(fetch_ranges_from_threads(client, server.url("/big"), kThreads, kRounds, 0),
            kThreads * kRounds);
  EXPECT_LE(client.connections_opened(), kThreads) << "finished connections are reused";
}

// The reuse a download relies on: its probe's connection carries its first range, and each
// segment worker keeps one connection across its ranges, whichever threads they run on.
TEST(HttpClient, AProbesConnectionCarriesTheFirstRangeAndWorkersKeepTheirs) {
  HttpServer server;
  server.serve("/f", sized(1'000'000));
  // The probe's answer in one piece, its byte with its head: a probe leaves a connection whose
  // byte is still on its way (it never waits for a body), so only this one is kept.
  server.handle("/probe", [](const SeenRequest&, Responder& out) {
    out.send(
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/1000000\r\n"
        "Content-Length: 1\r\n\r\n" +
        test::pattern_bytes(0, 1));
  });
  const HttpClient client = direct_client();
  ASSERT_TRUE(probe_url(client, server.url("/probe"), {}));
  std::optional<Result<Collected>> first;
  std::thread([&] { first = get(client, at(server.url("/f"), {}, "0-99999")); }).join();
  ASSERT_TRUE(first && *first);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].connection, seen[0].connection);

  constexpr int kWorkers = 4, kRanges = 5;
  EXPECT_EQ(fetch_ranges_from_threads(client, server.url("/f"), kWorkers, kRanges, 100'000),
            kWorkers * kRanges);
  EXPECT_LE(client.connections_opened(), kWorkers) << "the probe's connection and one per worker";
}

// What the pool keeps idle is bounded: kHttpIdleHandles connections, none older than
// kHttpIdleAge on the client's clock.
TEST(HttpClient, IdleConnectionsAreBoundedInNumberAndAge) {
  HttpServer server;
  server.serve("/small", text("hi"));
  Resource held = sized(10);
  held.stall_after = 0;
  held.stall_for = 30s;
  server.serve("/held", held);
  std::atomic<int64_t> ms{0};
  HttpLimits limits;
  limits.now = [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms)); };
  const HttpClient client = direct_client(limits);

  ASSERT_TRUE(get(client, at(server.url("/small"))));
  ms += std::chrono::milliseconds(kHttpIdleAge).count() - 1;
  ASSERT_TRUE(get(client, at(server.url("/small"))));
  EXPECT_EQ(client.connections_opened(), 1) << "reused just inside the age";
  ms += std::chrono::milliseconds(kHttpIdleAge).count();
  ASSERT_TRUE(get(client, at(server.url("/small"))));
  EXPECT_EQ(client.connections_opened(), 2) << "too old: closed, not reused";

  // Two waves of transfers all in flight at once, two more than the pool keeps idle: after the
  // first, the pool closes two of its connections, so the second opens exactly two.
  constexpr size_t kWave = kHttpIdleHandles + 2;
  auto wave = [&] {
    std::atomic<size_t> good{0};
    std::vector<std::thread> all;
    for (size_t i = 0; i < kWave; ++i)
      all.emplace_back([&] {
        if (auto r = get(client, at(server.url("/held"))); r && r->body.size() == 10) ++good;
      });
    EXPECT_TRUE(server.wait_stalled(kWave));
    server.release_stalls();
    for (auto& t : all) t.join();
    EXPECT_EQ(good.load(), kWave);
    return client.connections_opened();
  };
  const int64_t before = client.connections_opened();
  const int64_t after_first = wave();
  EXPECT_EQ(after_first - before, static_cast<int64_t>(kWave) - 1) << "one was idle already";
  EXPECT_EQ(wave() - after_first, 2);
}

// Probes and fetches from many threads at once through clones of one client, against answers
// that keep their connection, close it after the answer (unannounced: the connection left idle
// is dead), leave it at the head or break it: every answer reaches the transfer that asked, as
// the pool hands its handles and connections from thread to thread. 16 threads take and give
// back 20 times each, through every kind of answer; the sanitizer trees check the handing over.
TEST(HttpClient, ProbesAndFetchesFromManyThreadsAtOnce) {
  HttpServer server;
  constexpr int64_t kSize = 64 * 1024;
  server.serve("/ranged", sized(kSize));
  Resource whole = sized(kSize);
  whole.ranges = false;  // a probe leaves this answer at its head, and with it the connection
  server.serve("/whole", whole);
  Resource broken = sized(kSize);
  broken.drop_after = 1000;
  server.serve("/broken", broken);
  server.handle("/closing", [](const SeenRequest&, Responder& out) {
    // Closed after the answer without saying so: the client keeps a connection that is dead.
    out.send_head(200, {"Content-Length: 2"});
    out.send("ok");
    out.close();
  });
  const HttpClient client = direct_client();
  constexpr int kThreads = 16, kRounds = 20;
  std::atomic<int> right{0};
  std::mutex mu;
  std::vector<std::string> wrong;
  auto note = [&](bool ok, std::string what) {
    if (ok) {
      ++right;
      return;
    }
    std::lock_guard lock(mu);
    wrong.push_back(std::move(what));
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const HttpClient clone = client;
      for (int i = 0; i < kRounds; ++i) {
        switch ((t + i) % 5) {
          case 0: {
            auto p = probe_url(clone, server.url("/ranged"), {});
            note(p && p->resumable && p->size == kSize, p ? "ranged probe" : p.error().message());
            break;
          }
          case 1: {
            auto p = probe_url(clone, server.url("/whole"), {});
            note(p && !p->resumable && p->size == kSize, p ? "whole probe" : p.error().message());
            break;
          }
          case 2: {
            const int64_t start = (t * kRounds + i) * 97 % (kSize - 4096);
            auto r = get(clone,
                         at(server.url("/ranged"), {}, fmt::format("{}-{}", start, start + 4095)));
            note(r && r->body == test::pattern_bytes(start, 4096),
                 r ? "ranged bytes" : r.error().message());
            break;
          }
          case 3: {
            auto r = get(clone, at(server.url("/broken")));
            note(!r && r.error().kind() == AppError::Kind::Network, "a broken answer went through");
            break;
          }
          default: {
            auto r = get(clone, at(server.url("/closing")));
            note(r && r->body == "ok", r ? "closing body" : r.error().message());
          }
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(right.load(), kThreads * kRounds) << (wrong.empty() ? "" : wrong.front());
}

TEST(HttpClient, HeaderLinesWithLineBreaksAreRefused) {
  HttpServer server;
  server.serve("/f", text("x"));
  const HttpClient client = direct_client();
  for (const std::string& bad :
       {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto r = client.fetch_head(at(server.url("/f"), {{"Referer", bad, false}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidUrl);
  }
  EXPECT_TRUE(server.requests().empty());
}

// Certificates are checked against the system's trust store only, and https offers HTTP/2.
TEST(HttpClient, RefusesAnUntrustedCertificateAndOffersHttp2) {
  auto tls = test::ServerProcess::untrusted_tls_server();
  const HttpClient client = direct_client();
  for (auto host : {"localhost", "127.0.0.1"}) {
    auto r = client.fetch_head(at(fmt::format("https://{}:{}/", host, tls->port())));
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error().kind(), AppError::Kind::Network);
    EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  }
  const std::string log = tls->stop_and_read_log();
  EXPECT_NE(log.find("ALPN protocols advertised by the client: h2, http/1.1"), std::string::npos)
      << log;
}

TEST(HttpClientSlot, FallsBackToTheDefaultClientAndSaysSo) {
  testing::internal::CaptureStderr();
  HttpClientSlot slot(startup_http_client(fail(AppError::other("Proxy: bad"))).value());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Proxy: bad"), std::string::npos);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  ASSERT_TRUE(slot.saved_proxy_error());
  slot.set(direct_client());
  EXPECT_FALSE(slot.saved_proxy_error());
}

}  // namespace
}  // namespace ovik
