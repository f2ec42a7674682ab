#include "grabber/online_check.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/lock_rank.hpp"
#include "core/unicode.hpp"
#include "core/url_key.hpp"
#include "grabber/category_choice.hpp"
#include "grabber/confirm.hpp"
#include "grabber/events.hpp"
#include "grabber/grabber_state.hpp"
#include "net/accounts.hpp"
#include "net/file_names.hpp"
#include "net/probe.hpp"
#include "net/site_login.hpp"
#include "store/categories.hpp"
#include "store/grabber.hpp"
#include "store/packages.hpp"
#include "store/settings.hpp"

namespace ovik {

namespace {

constexpr auto kIdleWait = std::chrono::seconds(3);

// Cuts every probe of a batch that outlives the check limit: one thread for the whole batch
// keeps the deadlines on the engine's clock, so a probe costs no thread of its own. Deadlines
// come in the order they are armed (each is "now" plus the same limit), so the thread sleeps
// until the first and cuts whatever is due when it wakes.
class Deadlines {
 public:
  struct Probe {
    std::stop_source cut;
    bool fired = false;  // under the Deadlines' lock
    std::multimap<Clock::time_point, Probe*>::iterator at;
    bool armed = false;
  };

  explicit Deadlines(Clock& clock)
      : clock_(clock), thread_([this](std::stop_token t) { run(t); }) {}
  ~Deadlines() {
    thread_.request_stop();
    cv_.notify_all();
  }
  void arm(Probe& p) {
    std::lock_guard lock(mu_);
    p.at = due_.emplace(clock_.now() + kCheckLimit, &p);
    p.armed = true;
    cv_.notify_all();
  }
  // Whether the limit had passed first.
  bool disarm(Probe& p) {
    std::lock_guard lock(mu_);
    if (p.armed) due_.erase(p.at);
    p.armed = false;
    return p.fired;
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (due_.empty()) {
        cv_.wait(lock, stop, [&] { return !due_.empty(); });
        continue;
      }
      const auto first = due_.begin()->first;
      const auto now = clock_.now();
      if (first > now) {
        lock.unlock();
        clock_.sleep_for(first - now, stop);
        lock.lock();
        continue;
      }
      while (!due_.empty() && due_.begin()->first <= now) {
        Probe* p = due_.begin()->second;
        due_.erase(due_.begin());
        p->armed = false;
        p->fired = true;
        p->cut.request_stop();
      }
    }
  }

  Clock& clock_;
  LeafMutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, Probe*> due_;
  std::jthread thread_;  // last: it uses the members above
};

// The probe under the check's time limit. A limit that passes first gives "timed out"; a stop
// from outside gives nothing.
std::optional<Result<ProbeInfo>> probe_in_time(const HttpClient& client, Deadlines& deadlines,
                                               const std::string& url,
                                               const RequestOptions& options,
                                               std::stop_token outer) {
  Deadlines::Probe probe;
  std::stop_callback quit(outer, [&] { probe.cut.request_stop(); });
  deadlines.arm(probe);
  auto outcome = probe_url(client, url, options, probe.cut.get_token());
  if (deadlines.disarm(probe)) return Result<ProbeInfo>(fail(AppError::network("timed out")));
  if (outer.stop_requested()) return std::nullopt;
  return outcome;
}

struct Verdict {
  LinkAvailability availability;
  std::string reason;
};

Verdict judge(const AppError& e) {
  switch (e.kind()) {
    case AppError::Kind::InvalidUrl:
      return {LinkAvailability::Offline, "not a valid link"};
    case AppError::Kind::Http: {
      const auto s = e.status();
      if (s == 404 || s == 410) return {LinkAvailability::Offline, "not found on the server"};
      if (s == 408 || s == 429 || s >= 500) return {LinkAvailability::TempUnavailable, e.message()};
      return {LinkAvailability::Offline, e.message()};
    }
    case AppError::Kind::NeedsRefresh:
      return {LinkAvailability::Offline, "needs a login, or the link expired"};
    case AppError::Kind::Network:
      return {LinkAvailability::TempUnavailable, e.message()};
    default:
      return {LinkAvailability::Offline, e.message()};
  }
}

// One claimed link with what its probe needs.
struct Claimed {
  std::string id;
  std::string url;
  RequestOptions options;  // the site's login, read before any probe starts
  size_t host = 0;         // index into the batch's hosts
};

// The claimed links of a batch by host, handed to the batch's workers: at most two running for
// one host, and a free worker takes a link of the host with the most links still waiting (so
// no host is left with a tail of links that run two at a time while the other workers idle).
class CheckQueue {
 public:
  explicit CheckQueue(std::vector<Claimed> links) {
    std::map<std::string, size_t> index;
    for (auto& l : links) {
      auto [it, fresh] = index.emplace(url_host(l.url), hosts_.size());
      if (fresh) hosts_.emplace_back();
      l.host = it->second;
      hosts_[l.host].waiting.push_back(std::move(l));
    }
  }
  // The next link to check; none once every link was taken or `stop` was requested.
  std::optional<Claimed> take(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stop.stop_requested()) return std::nullopt;
      Host* best = nullptr;
      bool any = false;
      for (auto& h : hosts_) {
        if (h.waiting.empty()) continue;
        any = true;
        if (h.running < kChecksPerHost && (!best || h.waiting.size() > best->waiting.size()))
          best = &h;
      }
      if (!any) return std::nullopt;
      if (best) {
        Claimed c = std::move(best->waiting.front());
        best->waiting.pop_front();
        ++best->running;
        return c;
      }
      const uint64_t seen = freed_;
      cv_.wait(lock, stop, [&] { return freed_ != seen; });
    }
  }
  void done(size_t host) {
    {
      std::lock_guard lock(mu_);
      --hosts_[host].running;
      ++freed_;
    }
    cv_.notify_all();
  }

 private:
  struct Host {
    std::deque<Claimed> waiting;
    int running = 0;
  };
  LeafMutex mu_;
  std::condition_variable_any cv_;
  std::vector<Host> hosts_;
  uint64_t freed_ = 0;  // host slots given back so far: a waiting worker looks again at each
};

// Outcomes on their way from the workers to the batch's thread, which stores them.
class Outcomes {
 public:
  void put(std::optional<LinkCheckResult> r) {
    {
      std::lock_guard lock(mu_);
      if (r) queued_.push_back(std::move(*r));
      ++ended_;
    }
    arrived_.notify();
  }
  std::vector<LinkCheckResult> take(size_t& ended) {
    std::lock_guard lock(mu_);
    ended = ended_;
    return std::exchange(queued_, {});
  }
  WakeSignal& arrived() { return arrived_; }

 private:
  LeafMutex mu_;
  std::vector<LinkCheckResult> queued_;
  size_t ended_ = 0;  // checks that ended, stored or abandoned
  WakeSignal arrived_;
};

std::optional<LinkCheckResult> check_link(const HttpClient& client, Deadlines& deadlines,
                                          const Claimed& link, std::stop_token stop) {
  auto outcome = probe_in_time(client, deadlines, link.url, link.options, stop);
  if (!outcome) return std::nullopt;
  LinkCheckResult r;
  r.id = link.id;
  if (*outcome) {
    const ProbeInfo& info = **outcome;
    r.availability = LinkAvailability::Online;
    if (info.file_name != "download") r.name = info.file_name;
    r.size_bytes = info.size;
    r.resumable = info.resumable;
  } else {
    Verdict v = judge(outcome->error());
    r.availability = v.availability;
    r.error = std::move(v.reason);
  }
  return r;
}

// "grabber:checked" {links}: the rows of `ids` as the window shows them.
void announce(Engine& engine, std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto links = grabber_links(*engine.db(), ids);
  ids.clear();
  if (!links || links->empty()) return;
  engine.events().emit("grabber:checked", nlohmann::json(GrabberChecked{std::move(*links)}));
}

}  // namespace

void apply_check_result(Engine& engine, const std::string& link_id) {
  Db& db = *engine.db();
  auto found = get_grabbed_link(db, link_id);
  if (!found || !*found) return;
  const GrabbedLink* link = &**found;
  auto pkg = get_package(db, link->package_id);
  if (!pkg || pkg->stage != PackageStage::Grabber) return;
  auto categories = list_categories(db);
  if (!categories) return;
  auto category = category_for_file(*categories, link->name);
  if (!category) {
    auto fallback = default_category(*categories);
    if (!fallback) return;
    category = *fallback;
  }
  namespace fs = std::filesystem;
  const fs::path path = fs::path(pkg->auto_folder ? category->default_dir : pkg->save_dir) /
                        sanitize_file_name(link->name);
  std::error_code ec;
  bool present = fs::is_regular_file(path, ec) && !ec;
  if (present && link->size_bytes) {
    const auto size = fs::file_size(path, ec);
    present = !ec && static_cast<int64_t>(size) == *link->size_bytes;
  }
  const std::string text = utf8_lossy(path.native());
  // Confirming skips a link marked on disk: a mark that fails to store leaves the old one.
  auto mark = [&](const std::optional<std::string>& on_disk) {
    if (auto w = set_link_on_disk(db, link_id, on_disk); !w)
      fmt::print(stderr, "online check: couldn't store whether link {} is on disk: {}\n", link_id,
                 w.error().message());
  };
  if (present) {
    if (link->on_disk != text) mark(text);
  } else if (link->on_disk) {
    mark(std::nullopt);
  }
}

size_t run_check_batch(Engine& engine, std::stop_token stop, bool* stored_any) {
  auto claimed = claim_links_to_check(*engine.db(), kCheckBatch);
  if (!claimed || claimed->empty()) return 0;
  const size_t count = claimed->size();

  // Everything the probes need from the store is read first: a commit of outcomes then holds
  // up no probe.
  std::vector<Claimed> links;
  std::vector<std::string> batch_ids;
  links.reserve(count);
  batch_ids.reserve(count);
  for (auto& [id, url] : *claimed) {
    batch_ids.push_back(id);
    RequestOptions options = apply_site_auth(*engine.db(), url, {});
    links.push_back({std::move(id), std::move(url), std::move(options)});
  }
  CheckQueue queue(std::move(links));
  Outcomes outcomes;
  const HttpClient client = engine.current_http_client();
  std::vector<std::string> unannounced;
  bool stored = false;
  {
    Deadlines deadlines(*engine.clock());
    std::vector<std::jthread> workers;
    const size_t n = std::min<size_t>(kChecksAtOnce, count);
    for (size_t i = 0; i < n; ++i) {
      workers.emplace_back([&] {
        while (auto next = queue.take(stop)) {
          auto r = check_link(client, deadlines, *next, stop);
          queue.done(next->host);
          outcomes.put(std::move(r));
        }
      });
    }

    // This thread stores what the checks found, one transaction per round (each commit waits
    // for the disk), and tells the window which rows changed: when something was stored, at
    // most once per kAnnounceEvery, and at the end.
    Clock& clock = *engine.clock();
    auto last_announced = clock.now() - kAnnounceEvery;
    for (;;) {
      size_t ended = 0;
      auto round = outcomes.take(ended);
      if (!round.empty()) {
        stored = true;
        // Links whose outcomes are lost show "checking" until the next opening of the store.
        if (auto w = set_link_check_results(*engine.db(), round); !w)
          fmt::print(stderr, "online check: couldn't store the outcomes of {} links: {}\n",
                     round.size(), w.error().message());
        for (auto& r : round) {
          if (r.availability == LinkAvailability::Online) apply_check_result(engine, r.id);
          unannounced.push_back(std::move(r.id));
        }
      }
      if (ended == count || stop.stop_requested()) break;
      if (!unannounced.empty() && clock.now() - last_announced >= kAnnounceEvery) {
        announce(engine, unannounced);
        last_announced = clock.now();
      }
      // Until the next outcome, or until what was stored may be announced.
      Clock::duration wait = kIdleWait;
      if (!unannounced.empty()) wait = kAnnounceEvery - (clock.now() - last_announced);
      outcomes.arrived().wait_for(clock, wait, stop);
    }
    // The workers end with the queue; after a stop their probes end at once.
  }
  if (stop.stop_requested()) return count;

  // Only this batch's links learned new facts, so only their marks can change.
  std::vector<std::string> hidden_changed;
  // The links keep the marks they had until the filters next run over them.
  if (auto w = apply_filter_rules_to(*engine.db(), batch_ids, &hidden_changed); !w)
    fmt::print(stderr, "online check: couldn't mark the checked links by the filters: {}\n",
               w.error().message());
  unannounced.insert(unannounced.end(), hidden_changed.begin(), hidden_changed.end());
  announce(engine, unannounced);
  if (stored && stored_any) *stored_any = true;
  schedule_auto_confirm(engine);
  return count;
}

void online_check_loop(Engine& engine, std::stop_token stop, WakeSignal& wake) {
  while (!stop.stop_requested()) {
    wake.wait_for(*engine.clock(), kIdleWait, stop);
    // One pass: batches back to back until one is not full. The window has every stored row
    // from "grabber:checked" already, so the pass's one "grabber:changed" at its end names no
    // package and no link: there is nothing more to read (a reload of the whole grabber after
    // every paste's pass would read every link it holds).
    bool stored = false;
    for (;;) {
      if (stop.stop_requested()) return;
      if (!setting_bool(*engine.db(), "grabber_check_online", true)) break;
      if (run_check_batch(engine, stop, &stored) < kCheckBatch) break;
    }
    if (stored && !stop.stop_requested())
      engine.events().emit("grabber:changed", nlohmann::json(GrabberChanged{}));
  }
}

void recheck_links_for_host(Engine& engine, const std::string& host, WakeSignal& wake) {
  Db& db = *engine.db();
  auto links = list_grabbed_links(db);
  if (!links) return;
  size_t changed = 0;
  for (const auto& l : *links) {
    if (l.availability != LinkAvailability::Offline &&
        l.availability != LinkAvailability::TempUnavailable)
      continue;
    if (!host_in_domain(host, l.host)) continue;
    if (set_link_check_result(db, l.id, LinkAvailability::Unknown, std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt))
      ++changed;
  }
  if (changed == 0) return;
  engine.events().emit("grabber:changed", nullptr);
  wake.notify();
}

void online_check_loop(Engine& engine, std::stop_token stop) {
  online_check_loop(engine, stop, grabber_wake(engine));
}

void recheck_links_for_host(Engine& engine, const std::string& host) {
  recheck_links_for_host(engine, host, grabber_wake(engine));
}

}  // namespace ovik
