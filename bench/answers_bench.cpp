// What one long answer and one browser catch cost the core, side by side with the way they were
// made before, on a real store file:
//   BM_DownloadListAnswer/N   download_list's answer text for N downloads, written record by
//                             record (what the dispatcher now does)
//   BM_DownloadListTreePeer/N the same answer built as one JSON tree, copied into the answer's
//                             envelope and written out (how it was made)
//   BM_GrabberListAnswer/N and BM_GrabberListTreePeer/N: grabber_list over N grabbed links
//   BM_RegisterCatch/P        one catch registered while P wait (kept by age)
//   BM_RegisterCatchSweepPeer/P the same with the sweep over every waiting catch
//   build/bench/bench_answers --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/commands/downloads.hpp"
#include "app/commands/grabber.hpp"
#include "bench_engine.hpp"
#include "core/event_sink.hpp"
#include "core/ids.hpp"
#include "engine/engine.hpp"
#include "grabber/grabber.hpp"
#include "store/downloads.hpp"
#include "store/open.hpp"

namespace fs = std::filesystem;

namespace {

using Store = ovik::bench::BenchEngine;

// N downloads of every status, some with notes and an error, as a list grows over months.
Store& downloads(int n) {
  static std::map<int, std::unique_ptr<Store>> made;
  auto& s = made[n];
  if (s) return *s;
  s = std::make_unique<Store>("answers");
  const char* statuses[] = {"complete", "paused", "error", "queued", "needs_refresh"};
  auto ok = s->db->transaction([&](ovik::Conn& c) -> ovik::Status {
    for (int i = 0; i < n; ++i) {
      ovik::NewDownloadRow r;
      r.id = ovik::new_id();
      r.url = fmt::format("https://files{}.example/pub/releases/{}/archive-{}.tar.gz", i % 50,
                          i / 100, i);
      r.file_name = fmt::format("archive-{}.tar.gz", i);
      r.save_dir = "/home/person/Downloads/Archives";
      r.description = i % 7 == 0 ? "kept for the release notes" : "";
      r.size_bytes = 1000000 + i;
      r.referrer = "https://example.org/downloads";
      if (auto w = ovik::insert_download_in(c, r, 1700000000000 + i); !w) return w;
    }
    for (int i = 0; i < n; ++i) {
      auto w = c.run(
          "UPDATE downloads SET status = ?1, error_code = CASE WHEN ?1 = 'error' "
          "THEN 'network' END, error_message = CASE WHEN ?1 = 'error' THEN "
          "'Couldn''t reach the server: refused' END, completed_at = CASE WHEN ?1 = "
          "'complete' THEN created_at END WHERE rowid = ?2",
          statuses[i % 5], int64_t{i + 1});
      if (!w) return ovik::fail(w.error());
    }
    return {};
  });
  if (!ok) throw std::runtime_error(ok.error().message());
  return *s;
}

Store& grabbed(int n) {
  static std::map<int, std::unique_ptr<Store>> made;
  auto& s = made[n];
  if (s) return *s;
  s = std::make_unique<Store>("grabbed");
  std::string text;
  for (int i = 0; i < n; ++i)
    text += fmt::format("https://files{}.example/d/{}/archive{}.part{:02}.rar\n", i % 10, i / 20,
                        i / 20, i % 20 + 1);
  ovik::GrabberAddInput in;
  in.text = text;
  if (auto r = ovik::add_to_grabber(*s->engine, in); !r)
    throw std::runtime_error(r.error().message());
  return *s;
}

// The way an answer used to be made: the result's tree, deep-copied into {"ok": ...}, written.
template <typename T>
std::string tree_answer(const T& v) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = ovik::app::encode_value(v);
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void BM_DownloadListAnswer(benchmark::State& state) {
  Store& s = downloads(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto list = ovik::list_downloads(*s.db);
    auto a = ovik::app::Answer::ok_text(ovik::app::json_text(*list));
    bytes = a.envelope().size();
    benchmark::DoNotOptimize(a);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_DownloadListTreePeer(benchmark::State& state) {
  Store& s = downloads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto list = ovik::list_downloads(*s.db);
    std::string text = tree_answer(*list);
    benchmark::DoNotOptimize(text);
  }
}

void BM_GrabberListAnswer(benchmark::State& state) {
  Store& s = grabbed(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto st = ovik::grabber_state(*s.db);
    auto a = ovik::app::Answer::ok_text(ovik::app::json_text(*st));
    benchmark::DoNotOptimize(a);
  }
}

void BM_GrabberListTreePeer(benchmark::State& state) {
  Store& s = grabbed(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto st = ovik::grabber_state(*s.db);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["ok"] = nlohmann::ordered_json(*st);
    std::string text = out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(BM_DownloadListAnswer)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadListTreePeer)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrabberListAnswer)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrabberListTreePeer)->Arg(5000)->Unit(benchmark::kMillisecond);

ovik::PendingCatch a_catch(ovik::Clock::time_point at) {
  return {.url = "https://cdn.example/files/archive.zip",
          .referrer = "https://example.org/page",
          .page_url = "https://example.org/page",
          .user_agent = "Mozilla/5.0",
          .caught_at = at};
}

void BM_RegisterCatch(benchmark::State& state) {
  Store s("catches");
  const auto now = ovik::steady_clock()->now();
  for (int64_t i = 0; i < state.range(0); ++i) (void)s.engine->register_catch(a_catch(now));
  for (auto _ : state) {
    const std::string id = s.engine->register_catch(a_catch(now)).value();
    state.PauseTiming();
    (void)s.engine->take_catch(id);
    state.ResumeTiming();
  }
}

void BM_RegisterCatchSweepPeer(benchmark::State& state) {
  std::map<std::string, ovik::PendingCatch> catches;
  const auto now = ovik::steady_clock()->now();
  for (int64_t i = 0; i < state.range(0); ++i) catches.emplace(ovik::new_id(), a_catch(now));
  for (auto _ : state) {
    std::string id = ovik::new_id();
    ovik::drop_expired_catches(catches, now);
    catches.emplace(id, a_catch(now));
    state.PauseTiming();
    catches.erase(id);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_RegisterCatch)->Arg(0)->Arg(2000)->Arg(9000);
BENCHMARK(BM_RegisterCatchSweepPeer)->Arg(0)->Arg(2000)->Arg(16000);

}  // namespace

BENCHMARK_MAIN();
