// The link grabber's heavy paths on a real store file: one paste of 5,000 links (the cap) beside
// a bare SQLite insert of the same rows in one transaction, the grabber's state as grabber_list
// returns it, and online checks of 1,000 links over 10 hosts against a loopback server that
// answers after 20 ms, measured against what the check limits allow.
//   build/bench/bench_grabber --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include "bench_engine.hpp"
#include "core/event_sink.hpp"
#include "core/ids.hpp"
#include "core/url_key.hpp"
#include "engine/engine.hpp"
#include "grabber/grabber.hpp"
#include "grabber/grabber_state.hpp"
#include "grabber/online_check.hpp"
#include "net/file_names.hpp"
#include "net/proxy.hpp"
#include "store/open.hpp"
#include "support/http_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct BenchGrabber : ovik::bench::BenchEngine {
  BenchGrabber() : BenchEngine("grabber") {}
  void clear() {
    db->with([](ovik::Conn& c) { (void)c.exec("DELETE FROM packages WHERE stage = 'grabber'"); });
  }
  void add(const std::string& text) {
    ovik::GrabberAddInput in;
    in.text = text;
    auto r = ovik::add_to_grabber(*engine, in);
    if (!r) throw std::runtime_error(r.error().message());
  }
};

// 250 multi-part archives of 20 parts on 10 hosts: the shape of a big forum paste.
std::vector<std::string> paste_links(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    out.push_back(fmt::format("https://files{}.example/d/{}/archive{}.part{:02}.rar", i % 10,
                              i / 20, i / 20, i % 20 + 1));
  return out;
}

std::string paste_text(const std::vector<std::string>& links) {
  std::string text;
  for (const auto& l : links) text += "Mirror: " + l + "\n";
  return text;
}

void BM_AddToGrabber(benchmark::State& state) {
  BenchGrabber g;
  const std::string text = paste_text(paste_links(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    state.PauseTiming();
    g.clear();
    state.ResumeTiming();
    g.add(text);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AddToGrabber)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peer: the same packages and link rows, made beforehand, inserted with two prepared statements
// in one transaction.
void BM_BareInsertPeer(benchmark::State& state) {
  BenchGrabber g;
  const auto links = paste_links(static_cast<int>(state.range(0)));
  struct Row {
    std::string id, package, url, key, name, host;
    int64_t sort;
  };
  std::vector<std::string> packages;
  std::vector<Row> rows;
  for (size_t i = 0; i < links.size(); ++i) {
    if (i % 20 == 0) packages.push_back(ovik::new_id());
    rows.push_back({ovik::new_id(), packages.back(), links[i], ovik::url_key(links[i]),
                    ovik::file_name_from_url(links[i]), ovik::url_host(links[i]),
                    static_cast<int64_t>(i % 20)});
  }
  for (auto _ : state) {
    state.PauseTiming();
    g.clear();
    state.ResumeTiming();
    auto s = g.db->transaction([&](ovik::Conn& c) -> ovik::Status {
      for (size_t p = 0; p < packages.size(); ++p) {
        auto r = c.run_cached(
            "INSERT INTO packages (id, name, save_dir, source, stage, sort_order, created_at, "
            "updated_at) VALUES (?1, ?2, '/home/u/Downloads/x', 'paste', 'grabber', ?3, ?4, ?4)",
            packages[p], fmt::format("archive{}", p), static_cast<int64_t>(p),
            int64_t{1700000000000});
        if (!r) return ovik::fail(r.error());
      }
      for (const Row& row : rows) {
        auto r = c.run_cached(
            "INSERT INTO grabbed_links (id, package_id, url, url_key, name, host, sort_order, "
            "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            row.id, row.package, row.url, row.key, row.name, row.host, row.sort,
            int64_t{1700000000000});
        if (!r) return ovik::fail(r.error());
      }
      return {};
    });
    if (!s) throw std::runtime_error(s.error().message());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareInsertPeer)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// What grabber_list answers: the state, and the state as the reply's JSON text.
void BM_GrabberState(benchmark::State& state) {
  BenchGrabber g;
  g.add(paste_text(paste_links(static_cast<int>(state.range(0)))));
  for (auto _ : state) {
    auto s = ovik::grabber_state(*g.db);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GrabberState)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_GrabberListReply(benchmark::State& state) {
  BenchGrabber g;
  g.add(paste_text(paste_links(static_cast<int>(state.range(0)))));
  for (auto _ : state) {
    auto s = ovik::grabber_state(*g.db);
    std::string text = nlohmann::ordered_json(*s).dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GrabberListReply)->Arg(5000)->Unit(benchmark::kMillisecond);

// 1,000 links over 10 hosts; the server stands in for every host as their proxy and answers
// each check after 20 ms. With 2 checks per host and 8 at once, 8 run at any time: the ideal is
// 8 / 20 ms = 400 links a second. "of_ideal" is that ideal time over the measured one.
constexpr int kCheckLinks = 1000, kCheckHosts = 10;
constexpr auto kAnswerAfter = 20ms;

struct CheckServer {
  ovik::test::HttpServer server;
  CheckServer() {
    server.handle("/f", [](const ovik::test::SeenRequest&, ovik::test::Responder& out) {
      out.stall(kAnswerAfter);
      out.send_head(206, {"Content-Range: bytes 0-0/1000", "Content-Length: 1"});
      out.send("x");
    });
  }
  ~CheckServer() { server.stop(); }
  static std::string link(int i) {
    return fmt::format("http://h{}.test/f?n={}", i % kCheckHosts, i);
  }
  static double ideal_seconds() {
    const int at_once = std::min(ovik::kChecksAtOnce, ovik::kChecksPerHost * kCheckHosts);
    return std::chrono::duration<double>(kAnswerAfter).count() * kCheckLinks / at_once;
  }
  static void report(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kCheckLinks);
    state.counters["of_ideal"] = benchmark::Counter(
        ideal_seconds() * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  }
};

void BM_OnlineChecks(benchmark::State& state) {
  BenchGrabber g;
  CheckServer s;
  ovik::ProxyConfig proxy;
  proxy.mode = ovik::ProxyMode::Manual;
  proxy.url = s.server.origin();
  proxy.bypass = {};
  auto client = ovik::build_http_client(proxy, std::nullopt);
  if (!client) throw std::runtime_error(client.error().message());
  g.engine->set_http_client(*client);

  std::string text;
  for (int i = 0; i < kCheckLinks; ++i) text += CheckServer::link(i) + "\n";
  for (auto _ : state) {
    state.PauseTiming();
    g.clear();
    g.add(text);
    state.ResumeTiming();
    size_t checked = 0;
    while (size_t n = ovik::run_check_batch(*g.engine, {})) checked += n;
    if (checked != kCheckLinks) throw std::runtime_error("not every link was checked");
  }
  CheckServer::report(state);
  state.counters["connections"] = static_cast<double>(s.server.connections_accepted());
}
BENCHMARK(BM_OnlineChecks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Peer: what this machine allows at 8 at once. Eight threads take the same links in turn, each
// with a fresh libcurl handle (a new connection) for a one-byte GET, storing nothing.
void BM_BareCurlPeer(benchmark::State& state) {
  CheckServer s;
  const std::string proxy = s.server.origin();
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::vector<std::jthread> workers;
    for (int t = 0; t < ovik::kChecksAtOnce; ++t) {
      workers.emplace_back([&] {
        for (int i; (i = next.fetch_add(1)) < kCheckLinks;) {
          CURL* h = curl_easy_init();
          const std::string url = CheckServer::link(i);
          curl_easy_setopt(h, CURLOPT_URL, url.c_str());
          curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
          curl_easy_setopt(h, CURLOPT_RANGE, "0-0");
          curl_easy_setopt(
              h, CURLOPT_WRITEFUNCTION, +[](char*, size_t n, size_t m, void*) { return n * m; });
          if (curl_easy_perform(h) != CURLE_OK) std::abort();
          curl_easy_cleanup(h);
        }
      });
    }
  }
  CheckServer::report(state);
}
BENCHMARK(BM_BareCurlPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
