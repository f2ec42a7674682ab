// The core at the sizes a person reaches, measured through its command table: a small driver
// that runs the real commands, engine and store behind a stand-in for the shell (one main loop
// thread that runs every synchronous command, hands every answer and event to the page, and
// builds each answer's text as the shell does) and a stand-in page on a thread of its own.
//
// The page comes in two behaviours:
//   old  what the page did: a full download_list for every "download:state" and a full
//        grabber_list for every "grabber:changed", none waiting for the one before;
//   new  the page's side of the contract: a state event is applied to its row; a row it does
//        not know, a batch of new downloads or a structural change is fetched with one call in
//        flight and one trailing (download_list_by_ids for unknown rows when the core has it);
//        "grabber:checked" patches the rows it names in the page's grabber state and counts the
//        view and hidden totals again, as the real page does.
// While a scenario runs a prober calls queue_status every 25 ms and records how long each call
// waits for its answer: what the window's next command waits.
//
//   build/bench/bench_core_scale confirm 2000 new
//   build/bench/bench_core_scale queue-refused 2000 old
//   build/bench/bench_core_scale queue-served 2000 new
//   build/bench/bench_core_scale handover 2000 new 8
//   build/bench/bench_core_scale grabber-checks 5000 new
//   build/bench/bench_core_scale list 100000 new
//   build/bench/bench_core_scale paste 5000 new 15000   (5,000 links into 15,000 waiting)
//   build/bench/bench_core_scale tray-queue 2000 new
// Each run prints one block; a scenario that is not quiet after the time limit (120 s, or the
// fifth argument in seconds) is cut off and reported as such.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "app/dispatcher.hpp"
#include "app/event_sink.hpp"
#include "app/runtime.hpp"
#include "app/tray.hpp"
#include "bridge/requests.hpp"
#include "core/ids.hpp"
#include "engine/engine.hpp"
#include "grabber/grabber.hpp"
#include "grabber/online_check.hpp"
#include "net/proxy.hpp"
#include "store/downloads.hpp"
#include "store/open.hpp"
#include "store/settings.hpp"
#include "support/http_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string human_bytes(uint64_t b) {
  if (b >= (1ull << 30)) return fmt::format("{:.2f} GiB", b / double(1ull << 30));
  if (b >= (1ull << 20)) return fmt::format("{:.1f} MiB", b / double(1ull << 20));
  if (b >= 1024) return fmt::format("{:.1f} KiB", b / 1024.0);
  return fmt::format("{} B", b);
}

// A thread that runs posted closures in order: the shell's main loop, and the page.
class Loop {
 public:
  explicit Loop(const char* name) : name_(name), thread_([this] { run(); }) {}
  ~Loop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    longest_ = std::max(longest_, queue_.size());
    cv_.notify_all();
  }
  bool idle() {
    std::lock_guard lock(mu_);
    return queue_.empty() && !running_;
  }
  size_t longest() {
    std::lock_guard lock(mu_);
    return longest_;
  }
  double busy_ms() const { return busy_us_.load() / 1000.0; }
  // The longest the loop spent on one closure: what anything else posted to it waits at most.
  double longest_task_ms() const { return longest_us_.load() / 1000.0; }
  void reset_longest_task() { longest_us_ = 0; }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      running_ = true;
      lock.unlock();
      const auto t = Clock::now();
      fn();
      fn = nullptr;
      const int64_t took =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
      busy_us_ += took;
      if (took > longest_us_.load()) longest_us_ = took;
      lock.lock();
      running_ = false;
    }
  }
  const char* name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  bool running_ = false;
  size_t longest_ = 0;
  std::atomic<int64_t> busy_us_{0};
  std::atomic<int64_t> longest_us_{0};  // written by the loop's thread only
  std::thread thread_;
};

struct Counts {
  std::mutex mu;
  std::map<std::string, uint64_t> events, event_bytes, answers, answer_bytes;
  void event(std::string_view name, size_t bytes) {
    std::lock_guard lock(mu);
    ++events[std::string(name)];
    event_bytes[std::string(name)] += bytes;
  }
  void answer(const std::string& name, size_t bytes) {
    std::lock_guard lock(mu);
    ++answers[name];
    answer_bytes[name] += bytes;
  }
};

class Page;

// The core as the shell holds it.
struct Core {
  fs::path dir;
  std::shared_ptr<ovik::app::AppHandle> app = std::make_shared<ovik::app::AppHandle>();
  ovik::EnginePtr engine;
  ovik::app::Runtime runtime{4};
  std::shared_ptr<ovik::app::CommandTable> table = std::make_shared<ovik::app::CommandTable>();
  std::unique_ptr<ovik::app::Dispatcher> dispatcher;
  Loop main{"main"};

  Core() {
    static int n = 0;
    dir = fs::temp_directory_path() / fmt::format("ovik-core-scale-{}-{}", ::getpid(), ++n);
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    auto db = ovik::open_database(dir / "downloads.db", dir / "Downloads");
    if (!db) throw std::runtime_error(db.error().message());
    ovik::EventSink& sink = app->install_event_sink(std::make_unique<ovik::app::AppEventSink>(app));
    engine = ovik::Engine::create(sink, *db).value();
    app->state().manage(engine);
    ovik::app::register_commands(*table);
    dispatcher = std::make_unique<ovik::app::Dispatcher>(
        table, [this](std::function<void()> f) { runtime.spawn(std::move(f)); });
  }
  ovik::Db& db() { return *engine->db(); }
  bool has_command(std::string_view name) const { return table->find(name) != nullptr; }
  int64_t scalar(const std::string& sql) {
    int64_t v = -1;
    db().with([&](ovik::Conn& c) {
      auto r = c.query_one(sql, [](ovik::Statement& s) { return s.i64(0); });
      if (r) v = *r;
    });
    return v;
  }
};

// The page: events and answers arrive on its own thread, calls go to the main loop.
class Page : public ovik::app::WindowTarget, public std::enable_shared_from_this<Page> {
 public:
  Page(Core& core, bool new_page) : core_(core), new_(new_page) {}

  // Called by the sink from any thread; the shell posts the event to its main loop, which hands
  // it to the web view.
  void deliver_event(std::string_view name, const std::string& payload) override {
    core_.main.post([self = shared_from_this(), name = std::string(name), payload] {
      self->counts.event(name, payload.size());
      self->loop.post([self, name, payload] {
        const auto t = Clock::now();
        self->on_event(name, payload, t);
      });
    });
  }

  // A call as the page makes it; `done` runs on the page's thread with the answer's text.
  void call(const std::string& name, const json& args,
            std::function<void(const std::string&)> done = {}) {
    ++in_flight_;
    core_.main.post([self = shared_from_this(), name, args = args.dump(), done] {
      ovik::app::Call c{name, args, self->core_.app, [self, name, done](ovik::app::Answer a) {
                          self->core_.main.post([self, name, done, a = std::move(a)] {
                            std::string text = a.envelope();  // as the shell's reply does
                            self->counts.answer(name, text.size());
                            self->loop.post([self, done, text = std::move(text)] {
                              if (done) done(text);
                              --self->in_flight_;
                            });
                          });
                        }};
      self->core_.dispatcher->dispatch(std::move(c));
    });
  }

  bool quiet() { return in_flight_.load() == 0 && loop.idle() && core_.main.idle(); }
  size_t rows() { return known_.size(); }
  // How long each event took the page, from its arrival to the page having applied it (for an
  // event answered with a call: until that call's answer was applied). Read when quiet.
  // The page's first grabber_list answer, applied on its thread.
  void adopt_grabber(std::string text) {
    loop.post([self = shared_from_this(), text = std::move(text)] { self->take_grabber(text); });
  }
  std::map<std::string, std::vector<double>> handled() {
    std::lock_guard lock(handled_mu_);
    return handled_;
  }

  Counts counts;
  Loop loop{"page"};

 private:
  void note_handled(const std::string& name, Clock::time_point arrived) {
    std::lock_guard lock(handled_mu_);
    handled_[name].push_back(ms_since(arrived));
  }

  void on_event(const std::string& name, const std::string& payload, Clock::time_point arrived) {
    if (name == "links:incoming") return show_links(payload);
    if (!new_) {
      if (name == "download:state") call("download_list", json::object());
      if (name == "grabber:changed") call("grabber_list", json::object());
      return;
    }
    if (name == "download:state" || name == "download:states") {
      json p = json::parse(payload, nullptr, false);
      std::vector<json> states;
      if (name == "download:state") {
        states.push_back(std::move(p));
      } else if (p.is_object() && p["states"].is_array()) {
        for (auto& s : p["states"]) states.push_back(std::move(s));
      }
      for (auto& s : states) {
        const std::string id = s.value("id", "");
        auto it = known_.find(id);
        if (it != known_.end())
          it->second = s.value("status", "");
        else
          unknown_.insert(id);
      }
      fetch_unknown();
    } else if (name == "grabber:changed") {
      refetch_grabber(arrived);
    } else if (name == "grabber:checked") {
      patch_grabber(payload);
      note_handled(name, arrived);
    }
  }

  // The page's grabber state: the links in the list's order, and the counts it shows.
  void take_grabber(const std::string& text) {
    json a = json::parse(text, nullptr, false);
    if (!a.is_object() || !a["ok"].is_object()) return;
    grabber_ = std::move(a["ok"]);
    grabber_index_.clear();
    auto& links = grabber_["links"];
    for (size_t i = 0; i < links.size(); ++i) grabber_index_[links[i].value("id", "")] = i;
  }

  // grabber:checked: the named rows replaced, the view and hidden counts made again over the
  // whole list.
  void patch_grabber(const std::string& payload) {
    json p = json::parse(payload, nullptr, false);
    if (!p.is_object() || !p["links"].is_array() || !grabber_.is_object()) return;
    auto& links = grabber_["links"];
    for (auto& l : p["links"]) {
      auto it = grabber_index_.find(l.value("id", ""));
      if (it != grabber_index_.end()) links[it->second] = std::move(l);
    }
    std::map<std::string, uint64_t> views;
    uint64_t hidden = 0;
    for (const auto& l : links) {
      if (!l["hiddenBy"].is_null()) {
        ++hidden;
        continue;
      }
      for (const auto& v : l["viewIds"]) ++views[v.get<std::string>()];
    }
    grabber_["hidden"] = hidden;
    for (auto& v : grabber_["views"]) v["count"] = views[v.value("id", "")];
  }

  // The links dialog shows the newest hand-over. The old page dropped the replaced one without
  // a word to the core; the new one discards its catches.
  void show_links(const std::string& payload) {
    json p = json::parse(payload, nullptr, false);
    std::vector<std::string> ids;
    if (p.is_object() && p["links"].is_array())
      for (auto& l : p["links"]) ids.push_back(l.value("catchId", ""));
    if (new_ && !shown_catches_.empty()) {
      if (core_.has_command("catch_discard_many")) {
        call("catch_discard_many", {{"catchIds", shown_catches_}});
      } else {
        for (const auto& id : shown_catches_) call("catch_discard", {{"catchId", id}});
      }
    }
    shown_catches_ = std::move(ids);
  }

  void take_list(const std::string& text) {
    json a = json::parse(text, nullptr, false);
    if (!a.is_object() || !a["ok"].is_array()) return;
    for (auto& d : a["ok"]) {
      const std::string id = d.value("id", "");
      known_[id] = d.value("status", "");
      unknown_.erase(id);
    }
  }

  // One call in flight; whatever turned up meanwhile goes in one trailing call.
  void fetch_unknown() {
    if (unknown_.empty() || rows_busy_) return;
    rows_busy_ = true;
    auto done = [this](const std::string& text) {
      take_list(text);
      rows_busy_ = false;
      fetch_unknown();
    };
    if (core_.has_command("download_list_by_ids")) {
      std::vector<std::string> ids(unknown_.begin(), unknown_.end());
      unknown_.clear();
      call("download_list_by_ids", {{"ids", ids}}, done);
    } else {
      unknown_.clear();
      call("download_list", json::object(), done);
    }
  }

  void refetch_grabber(Clock::time_point arrived) {
    if (grabber_busy_) {
      grabber_again_ = true;
      return;
    }
    grabber_busy_ = true;
    call("grabber_list", json::object(), [this, arrived](const std::string& text) {
      take_grabber(text);
      note_handled("grabber:changed", arrived);
      grabber_busy_ = false;
      if (grabber_again_) {
        grabber_again_ = false;
        refetch_grabber(Clock::now());
      }
    });
  }

  Core& core_;
  const bool new_;
  std::atomic<int> in_flight_{0};
  std::map<std::string, std::string> known_;  // id -> status
  std::set<std::string> unknown_;
  std::vector<std::string> shown_catches_;
  bool rows_busy_ = false;
  bool grabber_busy_ = false, grabber_again_ = false;
  json grabber_;
  std::map<std::string, size_t> grabber_index_;  // link id -> place in grabber_["links"]
  std::mutex handled_mu_;
  std::map<std::string, std::vector<double>> handled_;
};

// queue_status every 25 ms, one at a time: how long the window's next command waits.
class Prober {
 public:
  explicit Prober(Page& page) : page_(page), thread_([this](std::stop_token t) { run(t); }) {}
  ~Prober() { stop(); }
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<double> waits() {
    std::lock_guard lock(mu_);
    auto out = waits_;
    if (pending_) out.push_back(ms_since(*pending_));  // still waiting at the end
    return out;
  }

 private:
  void run(std::stop_token t) {
    while (!t.stop_requested()) {
      std::this_thread::sleep_for(25ms);
      std::lock_guard lock(mu_);
      if (pending_) continue;
      const auto sent = Clock::now();
      pending_ = sent;
      page_.call("queue_status", json::object(), [this, sent](const std::string&) {
        std::lock_guard lock(mu_);
        waits_.push_back(ms_since(sent));
        pending_.reset();
      });
    }
  }
  Page& page_;
  std::mutex mu_;
  std::vector<double> waits_;
  std::optional<Clock::time_point> pending_;
  std::jthread thread_;
};

// Resident set size, sampled every 10 ms; the peak.
class RssSampler {
 public:
  RssSampler() : thread_([this](std::stop_token t) { run(t); }) {}
  static uint64_t now_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
    return static_cast<uint64_t>(resident) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  uint64_t peak() const { return peak_.load(); }

 private:
  void run(std::stop_token t) {
    while (!t.stop_requested()) {
      const uint64_t v = now_bytes();
      uint64_t p = peak_.load();
      while (v > p && !peak_.compare_exchange_weak(p, v)) {
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  std::atomic<uint64_t> peak_{0};
  std::jthread thread_;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5));
  return v[i];
}

struct Run {
  Core& core;
  std::shared_ptr<Page> page;
  std::chrono::seconds limit;
  uint64_t baseline_rss = RssSampler::now_bytes();
  std::unique_ptr<RssSampler> rss = {};
  std::unique_ptr<Prober> prober = {};
  Clock::time_point started = {};

  void begin() {
    rss = std::make_unique<RssSampler>();
    prober = std::make_unique<Prober>(*page);
    core.main.reset_longest_task();
    started = Clock::now();
  }

  // Waits until `done` holds and nothing is left to hand over; false when cut off.
  bool settle(const std::function<bool()>& done) {
    int calm = 0;
    while (Clock::now() - started < limit) {
      std::this_thread::sleep_for(10ms);
      calm = done() && page->quiet() ? calm + 1 : 0;
      if (calm >= 5) return true;
    }
    return false;
  }

  void report(const std::string& title, bool quiet, const std::vector<std::string>& extra) {
    const double elapsed = ms_since(started);
    prober->stop();
    auto waits = prober->waits();
    fmt::print("{}\n", title);
    fmt::print("  {} after {:.0f} ms\n", quiet ? "quiet" : "NOT quiet, cut off", elapsed);
    for (const auto& line : extra) fmt::print("  {}\n", line);
    {
      std::lock_guard lock(page->counts.mu);
      uint64_t total = 0;
      std::string line = "  events:";
      for (auto& [name, n] : page->counts.events) {
        line += fmt::format(" {}={} ({})", name, n, human_bytes(page->counts.event_bytes[name]));
        total += n;
      }
      fmt::print("{} total={}\n", line, total);
      line = "  answers:";
      for (auto& [name, n] : page->counts.answers) {
        if (name == "queue_status") continue;
        line += fmt::format(" {}={} ({})", name, n, human_bytes(page->counts.answer_bytes[name]));
      }
      fmt::print("{}\n", line);
    }
    fmt::print(
        "  next command waits (queue_status every 25 ms, {} calls): median {:.1f} ms, "
        "p99 {:.1f} ms, max {:.1f} ms\n",
        waits.size(), percentile(waits, 0.5), percentile(waits, 0.99),
        waits.empty() ? 0.0 : *std::max_element(waits.begin(), waits.end()));
    fmt::print("  main loop: busy {:.0f} ms, longest queue {}, longest task {:.1f} ms\n",
               core.main.busy_ms(), core.main.longest(), core.main.longest_task_ms());
    fmt::print("  peak RSS {} (at start {})\n", human_bytes(rss->peak()),
               human_bytes(baseline_rss));
    std::fflush(stdout);
  }
};

// `n` downloads of `status` in one transaction, links under `origin`.
void seed_downloads(Core& core, int n, const std::string& origin, ovik::DownloadStatus status) {
  const int64_t now = ovik::now_ms();
  auto s = core.db().transaction([&](ovik::Conn& c) -> ovik::Status {
    for (int i = 0; i < n; ++i) {
      ovik::NewDownloadRow r;
      r.id = ovik::new_id();
      r.url = fmt::format("{}/files/file{}.bin", origin, i);
      r.file_name = fmt::format("file{}.bin", i);
      r.save_dir = (core.dir / "out").string();
      r.description = i % 7 == 0 ? "notes for this one" : "";
      r.status = status;
      if (auto w = ovik::insert_download_in(c, r, now - (n - i)); !w) return w;
    }
    return {};
  });
  if (!s) throw std::runtime_error(s.error().message());
}

std::string link_text(int n, const std::string& host_fmt) {
  std::string text;
  for (int i = 0; i < n; ++i) text += fmt::format(fmt::runtime(host_fmt), i % 10, i) + "\n";
  return text;
}

void add_links_to_grabber(Core& core, const std::string& text) {
  ovik::GrabberAddInput in;
  in.text = text;
  auto r = ovik::add_to_grabber(*core.engine, in);
  if (!r) throw std::runtime_error(r.error().message());
}

std::vector<std::string> grabber_package_ids(Core& core) {
  std::vector<std::string> ids;
  core.db().with([&](ovik::Conn& c) {
    auto r = c.query("SELECT id FROM packages WHERE stage = 'grabber'",
                     [](ovik::Statement& s) { return s.text(0); });
    if (r) ids = std::move(*r);
  });
  return ids;
}

// Sends `call` and waits for its answer on the page; the time from the call to the answer.
double timed_call(Page& page, const std::string& name, const json& args,
                  std::string* answer = nullptr) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  const auto t = Clock::now();
  double took = 0;
  page.call(name, args, [&](const std::string& text) {
    std::lock_guard lock(mu);
    took = ms_since(t);
    if (answer) *answer = text;
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  return took;
}

int run_scenario(const std::string& what, int n, bool new_page, int extra,
                 std::chrono::seconds limit) {
  Core core;
  auto page = std::make_shared<Page>(core, new_page);
  core.app->windows().add("main", page);
  Run run{core, page, limit};
  const std::string title = fmt::format("{} n={} page={}{}", what, n, new_page ? "new" : "old",
                                        extra ? fmt::format(" x{}", extra) : std::string());
  (void)ovik::set_setting(core.db(), "grabber_check_online", "false");

  if (what == "confirm") {
    add_links_to_grabber(core, link_text(n, "https://h{}.example/f/{}/file.bin"));
    const auto packages = grabber_package_ids(core);
    run.begin();
    const double took =
        timed_call(*page, "grabber_confirm",
                   {{"packageIds", packages}, {"linkIds", json::array()}, {"start", false}});
    const bool quiet = run.settle([] { return true; });
    run.report(title, quiet,
               {fmt::format("grabber_confirm answered after {:.0f} ms", took),
                fmt::format("rows the page knows: {}", page->rows())});
  } else if (what == "queue-refused" || what == "queue-served") {
    std::unique_ptr<ovik::test::HttpServer> server;
    std::string origin = "http://127.0.0.1:9";
    if (what == "queue-served") {
      server = std::make_unique<ovik::test::HttpServer>();
      ovik::test::Resource r;
      r.size = 64 * 1024;
      r.head_delay = 100ms;
      for (int i = 0; i < n; ++i) server->serve(fmt::format("/files/file{}.bin", i), r);
      origin = server->origin();
      (void)ovik::set_setting(core.db(), "max_parallel_downloads", "20");
    }
    seed_downloads(core, n, origin, ovik::DownloadStatus::Paused);
    if (new_page) timed_call(*page, "download_list", json::object());  // the page's first load
    const std::string end_status = server ? "complete" : "error";
    run.begin();
    const double took = timed_call(*page, "schedule_start", json::object());
    const bool quiet = run.settle([&] {
      return core.scalar(fmt::format("SELECT count(*) FROM downloads WHERE status = '{}'",
                                     end_status)) == n;
    });
    run.report(title, quiet,
               {fmt::format("schedule_start answered after {:.0f} ms", took),
                fmt::format("{} of {} {}",
                            core.scalar(fmt::format(
                                "SELECT count(*) FROM downloads WHERE status = '{}'", end_status)),
                            n, end_status)});
    if (server) server->stop();
  } else if (what == "handover") {
    const int times = extra ? extra : 3;
    ovik::bridge::BridgeHooks hooks;
    std::vector<std::string> lines;
    run.begin();
    for (int k = 0; k < times; ++k) {
      ovik::bridge::LinksMsg m;
      m.page_url = "https://example.org/page";
      for (int i = 0; i < n; ++i)
        m.links.push_back({fmt::format("https://cdn.example/{}/{}/file{}.zip", k, i, i)});
      const auto t = Clock::now();
      (void)ovik::bridge::handle_pipe_request(ovik::bridge::Request(m), hooks, core.engine);
      const double handled = ms_since(t);
      run.settle([] { return true; });  // the page shows it (and lets the replaced one go)
      const double shown = ms_since(t);
      const double next = timed_call(*page, "queue_status", json::object());
      lines.push_back(
          fmt::format("hand-over {}: pipe request handled in {:.1f} ms, shown and "
                      "settled after {:.1f} ms, next command {:.1f} ms",
                      k + 1, handled, shown, next));
    }
    const bool quiet = run.settle([] { return true; });
    run.report(title, quiet, lines);
  } else if (what == "grabber-checks") {
    ovik::test::HttpServer server;
    server.handle("/f", [](const ovik::test::SeenRequest&, ovik::test::Responder& out) {
      out.stall(20ms);
      out.send_head(206, {"Content-Range: bytes 0-0/1000", "Content-Length: 1"});
      out.send("x");
    });
    ovik::ProxyConfig proxy;
    proxy.mode = ovik::ProxyMode::Manual;
    proxy.url = server.origin();
    core.engine->set_http_client(*ovik::build_http_client(proxy, std::nullopt));
    add_links_to_grabber(core, link_text(n, "http://h{}.test/f?n={}"));
    std::string first;
    timed_call(*page, "grabber_list", json::object(), &first);  // the page's first load
    page->adopt_grabber(std::move(first));
    (void)ovik::set_setting(core.db(), "grabber_check_online", "true");
    run.begin();
    std::jthread checks([&](std::stop_token stop) { ovik::online_check_loop(*core.engine, stop); });
    ovik::grabber_wake(*core.engine).notify();
    const bool quiet = run.settle([&] {
      return core.scalar(
                 "SELECT count(*) FROM grabbed_links WHERE availability IN "
                 "('unknown', 'checking')") == 0;
    });
    const double took = ms_since(run.started);
    checks.request_stop();
    checks.join();
    const double list = timed_call(*page, "grabber_list", json::object());
    std::vector<std::string> lines = {
        fmt::format("checks done after {:.0f} ms ({:.0f} links/s)", took, n / took * 1000),
        fmt::format("a grabber_list afterwards: {:.1f} ms", list)};
    for (auto& [name, times] : page->handled())
      lines.push_back(fmt::format("{} handled by the page ({}): median {:.1f} ms, max {:.1f} ms",
                                  name, times.size(), percentile(times, 0.5),
                                  *std::max_element(times.begin(), times.end())));
    run.report(title, quiet, lines);
    server.stop();
  } else if (what == "paste") {
    // A paste of n links through the page into a grabber that already holds `extra`.
    for (int at = 0; at < extra; at += 5000)  // a paste takes 5,000 at most
      add_links_to_grabber(core,
                           link_text(std::min(5000, extra - at),
                                     fmt::format("https://w{{}}.example/old{}/{{}}/f.bin", at)));
    run.begin();
    const double took =
        timed_call(*page, "grabber_add_text",
                   {{"input", {{"text", link_text(n, "https://h{}.example/f/{}/file.bin")}}}});
    const bool quiet = run.settle([] { return true; });
    run.report(
        title, quiet,
        {fmt::format("grabber_add_text answered after {:.0f} ms", took),
         fmt::format("links waiting: {}", core.scalar("SELECT count(*) FROM grabbed_links"))});
  } else if (what == "tray-queue") {
    // The tray's "Start queue" over n paused downloads whose server refuses at once, chosen on
    // the main loop as the tray's menu is.
    seed_downloads(core, n, "http://127.0.0.1:9", ovik::DownloadStatus::Paused);
    if (new_page) timed_call(*page, "download_list", json::object());  // the page's first load
    run.begin();
    core.main.post([&core] { ovik::app::handle_tray_menu(core.engine, *core.app, "start_queue"); });
    const bool quiet = run.settle(
        [&] { return core.scalar("SELECT count(*) FROM downloads WHERE status = 'error'") == n; });
    run.report(title, quiet,
               {fmt::format("{} of {} error",
                            core.scalar("SELECT count(*) FROM downloads WHERE "
                                        "status = 'error'"),
                            n)});
  } else if (what == "list") {
    seed_downloads(core, n, "https://files.example", ovik::DownloadStatus::Paused);
    run.begin();
    std::vector<double> took;
    std::string answer;
    for (int i = 0; i < 5; ++i)
      took.push_back(timed_call(*page, "download_list", json::object(), &answer));
    const bool quiet = run.settle([] { return true; });
    run.report(title, quiet,
               {fmt::format("download_list, 5 calls: median {:.1f} ms, max {:.1f} ms, answer {}",
                            percentile(took, 0.5), *std::max_element(took.begin(), took.end()),
                            human_bytes(answer.size()))});
  } else {
    fmt::print(stderr, "unknown scenario {}\n", what);
    return 2;
  }
  std::error_code ec;
  fs::remove_all(core.dir, ec);
  // Whatever a cut-off run left queued is not worth waiting for.
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(
        stderr,
        "usage: {} "
        "confirm|queue-refused|queue-served|handover|grabber-checks|paste|tray-queue|list N "
        "[old|new] [extra] [limit-seconds]\n"
        "  extra: handover's number of add_links calls (3); paste's links already waiting (0)\n",
        argv[0]);
    return 2;
  }
  ::setenv("DOWNLOADER_DATA_KEY",
           "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 0);
  const bool new_page = argc > 3 && std::string(argv[3]) == "new";
  const int extra = argc > 4 ? std::atoi(argv[4]) : 0;
  const auto limit = std::chrono::seconds(argc > 5 ? std::atoi(argv[5]) : 120);
  return run_scenario(argv[1], std::atoi(argv[2]), new_page, extra, limit);
}
