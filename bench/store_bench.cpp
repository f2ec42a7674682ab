// The store's hot reads and writes on a real file: listing 10,000 downloads (the download list
// and remote control's list) against a bare SQLite walk of the same rows, and the once-a-second
// progress save of a running download; the start-up open of a store of 100,000 downloads with
// its page check (PRAGMA quick_check) beside the check alone.
//   build/bench/bench_store --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/ids.hpp"
#include "store/downloads.hpp"
#include "store/open.hpp"
#include "store/segments.hpp"

namespace fs = std::filesystem;

namespace {

struct BenchStore {
  fs::path dir;
  ovik::DbPtr db;

  explicit BenchStore(int rows) {
    dir = fs::temp_directory_path() / fmt::format("ovik-bench-{}-{}", ::getpid(), rows);
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = *ovik::open_database(dir / "downloads.db", dir / "Downloads");
    auto filled = db->transaction([&](ovik::Conn& c) -> ovik::Status {
      for (int i = 0; i < rows; ++i) {
        auto r = c.run_cached(
            "INSERT INTO downloads (id, url, final_url, file_name, save_dir, size_bytes, "
            "downloaded_bytes, status, resumable, mime_type, host, url_key, created_at, "
            "updated_at) VALUES (?1, ?2, ?2, ?3, '/home/u/Downloads', 104857600, 5242880, "
            "'paused', 1, 'application/octet-stream', 'files.example', ?2, ?4, ?4)",
            ovik::new_id(), fmt::format("https://files.example/get/{}.bin", i),
            fmt::format("file-{}.bin", i), int64_t{1700000000000} + i);
        if (!r) return ovik::fail(r.error());
      }
      return {};
    });
    if (!filled) throw std::runtime_error(filled.error().message());
  }
  ~BenchStore() { fs::remove_all(dir); }
};

void BM_ListDownloads(benchmark::State& state) {
  BenchStore store(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto all = ovik::list_downloads(*store.db);
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListDownloads)->Arg(10000)->Unit(benchmark::kMillisecond);

// Peer: the same query stepped through SQLite with every column touched but nothing converted.
void BM_BareSelectPeer(benchmark::State& state) {
  BenchStore store(static_cast<int>(state.range(0)));
  const std::string sql =
      "SELECT " + std::string(ovik::DOWNLOAD_COLUMNS) + " FROM downloads ORDER BY created_at DESC";
  for (auto _ : state) {
    store.db->with([&](ovik::Conn& c) {
      auto st = c.prepare(sql);
      int64_t bytes = 0;
      while (*st->step())
        for (int i = 0; i < 28; ++i) bytes += sqlite3_column_bytes(st->raw(), i);
      benchmark::DoNotOptimize(bytes);
    });
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareSelectPeer)->Arg(10000)->Unit(benchmark::kMillisecond);

// One progress save of a download split into 8 ranges: one commit.
void BM_SaveProgress(benchmark::State& state) {
  BenchStore store(1);
  auto id = ovik::list_downloads(*store.db)->front().id;
  std::vector<ovik::PlannedRange> ranges;
  for (int64_t i = 0; i < 8; ++i) ranges.push_back({i * 13107200, (i + 1) * 13107200 - 1});
  auto segs = *ovik::insert_segments(*store.db, id, ranges);
  int64_t n = 0;
  for (auto _ : state) {
    std::vector<ovik::SegmentProgress> entries;
    ++n;
    for (auto s : segs) entries.push_back({s, n % 65536, ovik::SegmentStatus::Active});
    auto r = ovik::save_download_progress(*store.db, id, entries);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_SaveProgress)->Unit(benchmark::kMicrosecond);

// The whole open at start-up (checks, pragmas, seed check, recovery) of a store holding
// state.range(0) downloads, the file in the page cache as on a second start.
void BM_OpenStore(benchmark::State& state) {
  BenchStore store(static_cast<int>(state.range(0)));
  store.db.reset();  // the one connection: closing it folds the log into the file
  for (auto _ : state) {
    auto db = ovik::open_database(store.dir / "downloads.db", store.dir / "Downloads");
    if (!db) state.SkipWithError(db.error().message().c_str());
    benchmark::DoNotOptimize(db);
    state.PauseTiming();
    db->reset();
    state.ResumeTiming();
  }
  state.counters["file_MiB"] =
      static_cast<double>(fs::file_size(store.dir / "downloads.db")) / (1024.0 * 1024.0);
}
BENCHMARK(BM_OpenStore)->Arg(5000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The page check alone on the same store: its share of the open above.
void BM_QuickCheck(benchmark::State& state) {
  BenchStore store(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto rows = store.db->with([](ovik::Conn& c) {
      return c.query("PRAGMA quick_check", [](ovik::Statement& s) { return s.text(0); });
    });
    if (!rows || rows->size() != 1 || rows->front() != "ok") state.SkipWithError("not ok");
  }
}
BENCHMARK(BM_QuickCheck)->Arg(5000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
