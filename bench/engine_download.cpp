// Drives the download engine headless for the whole-download benchmarks: one store in a
// temporary folder, one download of --url into --dir, --connections workers, an optional
// global --limit in bytes per second. Exits 0 once the download is complete, 1 on failure.
// With --resume the store in --state is kept between runs, so a killed run can be continued.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/event_sink.hpp"
#include "core/ids.hpp"
#include "engine/engine.hpp"
#include "engine/queue.hpp"
#include "store/downloads.hpp"
#include "store/open.hpp"
#include "store/settings.hpp"

namespace {

struct DoneSink : ovik::EventSink {
  std::mutex mu;
  std::condition_variable cv;
  // Counted, not kept as one last status: several downloads may end before main looks.
  int completed = 0;
  std::string failure;  // the first final status other than complete, with its message
  void emit(std::string_view name, const nlohmann::json& p) override {
    if (name != "download:state") return;
    const std::string s = p["status"];
    if (s == "downloading" || s == "queued") return;
    std::lock_guard lock(mu);
    if (s == "complete") {
      ++completed;
    } else if (failure.empty()) {
      failure = s;
      if (p["errorMessage"].is_string()) failure += ": " + p["errorMessage"].get<std::string>();
    }
    cv.notify_all();
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string url, dir, state, name = "download.bin";
  int64_t connections = 8, limit = 0, count = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--url")
      url = v;
    else if (k == "--dir")
      dir = v;
    else if (k == "--state")
      state = v;
    else if (k == "--name")
      name = v;
    else if (k == "--connections")
      connections = std::stoll(v);
    else if (k == "--limit")
      limit = std::stoll(v);
    else if (k == "--count")
      count = std::stoll(v);
  }
  if (url.empty() || dir.empty() || state.empty()) {
    std::fprintf(stderr,
                 "usage: %s --url U --dir D --state S [--connections N] [--limit BPS] "
                 "[--count N] [--name F]\n",
                 argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  fs::create_directories(state);
  auto db = ovik::open_database(fs::path(state) / "downloads.db", dir);
  if (!db) {
    std::fprintf(stderr, "store: %s\n", db.error().message().c_str());
    return 1;
  }
  (void)ovik::set_setting(**db, "connections_per_download", std::to_string(connections));
  (void)ovik::set_setting(**db, "max_parallel_downloads",
                          std::to_string(std::min<int64_t>(count, 20)));
  (void)ovik::set_setting(**db, "global_speed_limit_bps", std::to_string(limit));

  // A download already in the store (a resumed run) is started again; otherwise one per --count.
  std::vector<std::string> ids;
  auto existing = (*db)->with([](ovik::Conn& c) {
    return c.query("SELECT id FROM downloads WHERE status <> 'complete' ORDER BY created_at",
                   [](ovik::Statement& s) { return s.text(0); });
  });
  if (existing && !existing->empty()) ids = *existing;
  if (ids.empty()) {
    for (int64_t i = 0; i < count; ++i) {
      ovik::NewDownloadRow row;
      row.id = ovik::new_id();
      row.url = url;
      row.file_name = count == 1 ? name : fmt::format("{}.{}", name, i);
      row.save_dir = dir;
      if (auto r = ovik::insert_download(**db, row); !r) {
        std::fprintf(stderr, "insert: %s\n", r.error().message().c_str());
        return 1;
      }
      ids.push_back(row.id);
    }
  }
  DoneSink sink;
  auto engine = ovik::Engine::create(sink, *db).value();
  for (auto& id : ids) {
    if (auto r = ovik::start_download(engine, id); !r) {
      std::fprintf(stderr, "start: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  std::unique_lock lock(sink.mu);
  sink.cv.wait(lock, [&] {
    return !sink.failure.empty() || sink.completed >= static_cast<int>(ids.size());
  });
  if (!sink.failure.empty()) {
    std::fprintf(stderr, "download ended %s\n", sink.failure.c_str());
    return 1;
  }
  lock.unlock();
  engine->wait_for_tasks(std::chrono::seconds(5));
  return 0;
}
