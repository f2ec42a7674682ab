#include "grabber/online_check.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "core/unicode.hpp"
#include "core/url_key.hpp"
#include "grabber/category_choice.hpp"
#include "grabber/confirm.hpp"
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

using Permits = std::counting_semaphore<kCheckBatch>;

constexpr auto kIdleWait = std::chrono::seconds(3);
constexpr auto kQuietTick = std::chrono::milliseconds(300);

// Holds a permit for its lifetime.
class Permit {
 public:
  explicit Permit(Permits& p) : p_(p) { p_.acquire(); }
  ~Permit() { p_.release(); }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

 private:
  Permits& p_;
};

// The probe under the check's time limit, read on the engine's clock. A limit that passes
// first gives "timed out"; a stop from outside gives nothing.
std::optional<Result<ProbeInfo>> probe_in_time(Engine& engine, const std::string& url,
                                               const RequestOptions& options,
                                               std::stop_token outer) {
  const HttpClient client = engine.current_http_client();
  std::stop_source cut;
  std::atomic<bool> timed_out{false};
  std::stop_callback quit(outer, [&] { cut.request_stop(); });
  std::jthread timer([&](std::stop_token t) {
    if (engine.clock()->sleep_for(kCheckLimit, t)) {
      timed_out = true;
      cut.request_stop();
    }
  });
  auto outcome = probe_url(client, url, options, cut.get_token());
  timer.request_stop();
  timer.join();
  if (timed_out) return Result<ProbeInfo>(fail(AppError::network("timed out")));
  if (outer.stop_requested()) return std::nullopt;
  return outcome;
}

struct Verdict {
  const char* availability;
  std::string reason;
};

Verdict judge(const AppError& e) {
  switch (e.kind()) {
    case AppError::Kind::InvalidUrl:
      return {"offline", "not a valid link"};
    case AppError::Kind::Http: {
      const auto s = e.status();
      if (s == 404 || s == 410) return {"offline", "not found on the server"};
      if (s == 408 || s == 429 || s >= 500) return {"temp_unavailable", e.message()};
      return {"offline", e.message()};
    }
    case AppError::Kind::NeedsRefresh:
      return {"offline", "needs a login, or the link expired"};
    case AppError::Kind::Network:
      return {"temp_unavailable", e.message()};
    default:
      return {"offline", e.message()};
  }
}

// The outcomes of a batch's checks on their way to the store. Whichever check hands one in
// while nobody is writing becomes the writer and stores everything queued, in one transaction
// per round, until the queue is empty; the others hand theirs in and end. So a commit (which
// waits for the disk) serves every check that ended meanwhile, and no probe waits for one.
class ResultWriter {
 public:
  explicit ResultWriter(Engine& engine) : engine_(engine) {}

  void put(LinkCheckResult r) {
    std::unique_lock lock(mu_);
    queued_.push_back(std::move(r));
    if (writing_) return;
    writing_ = true;
    while (!queued_.empty()) {
      std::vector<LinkCheckResult> round;
      round.swap(queued_);
      lock.unlock();
      store(round);
      lock.lock();
    }
    writing_ = false;
  }

 private:
  void store(const std::vector<LinkCheckResult>& round) {
    (void)set_link_check_results(*engine_.db(), round);
    for (const auto& r : round) {
      if (r.availability == "online") apply_check_result(engine_, r.id);
    }
  }

  Engine& engine_;
  std::mutex mu_;
  std::vector<LinkCheckResult> queued_;
  bool writing_ = false;
};

// The permits limit the probes; storing the outcome happens after they are given back.
void check_link(Engine& engine, const std::string& id, const std::string& url, Permits& host,
                Permits& batch, ResultWriter& writer, std::stop_token stop) {
  // The site's login is read before the permits are taken: a store busy with a commit then
  // holds up no probe.
  const RequestOptions options = apply_site_auth(*engine.db(), url, {});
  std::optional<Result<ProbeInfo>> outcome;
  {
    Permit for_host(host);
    Permit for_batch(batch);
    outcome = probe_in_time(engine, url, options, stop);
  }
  if (!outcome) return;
  LinkCheckResult r;
  r.id = id;
  if (*outcome) {
    const ProbeInfo& info = **outcome;
    r.availability = "online";
    if (info.file_name != "download") r.name = info.file_name;
    r.size_bytes = info.size;
    r.resumable = info.resumable;
  } else {
    Verdict v = judge(outcome->error());
    r.availability = v.availability;
    r.error = std::move(v.reason);
  }
  writer.put(std::move(r));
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
  if (present) {
    if (link->on_disk != text) (void)set_link_on_disk(db, link_id, text);
  } else if (link->on_disk) {
    (void)set_link_on_disk(db, link_id, std::nullopt);
  }
}

size_t run_check_batch(Engine& engine, std::stop_token stop) {
  auto claimed = claim_links_to_check(*engine.db(), kCheckBatch);
  if (!claimed || claimed->empty()) return 0;

  Permits batch(kChecksAtOnce);
  ResultWriter writer(engine);
  std::map<std::string, std::unique_ptr<Permits>> hosts;
  WakeSignal ended;
  std::atomic<size_t> running{claimed->size()};
  std::vector<std::jthread> checks;
  checks.reserve(claimed->size());
  for (const auto& [id, url] : *claimed) {
    auto& host = hosts[url_host(url)];
    if (!host) host = std::make_unique<Permits>(kChecksPerHost);
    checks.emplace_back([&, id = id, url = url, permits = host.get()] {
      check_link(engine, id, url, *permits, batch, writer, stop);
      running.fetch_sub(1);
      ended.notify();
    });
  }
  while (running.load() > 0) {
    if (!ended.wait_for(*engine.clock(), kQuietTick, stop)) {
      if (stop.stop_requested()) break;
      if (running.load() > 0) engine.events().emit("grabber:changed", nullptr);
    }
  }
  checks.clear();  // joins; after a stop the probes end at once
  if (stop.stop_requested()) return claimed->size();

  (void)apply_filter_rules(*engine.db());
  engine.events().emit("grabber:changed", nullptr);
  schedule_auto_confirm(engine);
  return claimed->size();
}

void online_check_loop(Engine& engine, std::stop_token stop, WakeSignal& wake) {
  while (!stop.stop_requested()) {
    wake.wait_for(*engine.clock(), kIdleWait, stop);
    for (;;) {
      if (stop.stop_requested()) return;
      if (!setting_bool(*engine.db(), "grabber_check_online", true)) break;
      if (run_check_batch(engine, stop) < kCheckBatch) break;
    }
  }
}

void recheck_links_for_host(Engine& engine, const std::string& host, WakeSignal& wake) {
  Db& db = *engine.db();
  auto links = list_grabbed_links(db);
  if (!links) return;
  size_t changed = 0;
  for (const auto& l : *links) {
    if (l.availability != "offline" && l.availability != "temp_unavailable") continue;
    if (!host_in_domain(host, l.host)) continue;
    if (set_link_check_result(db, l.id, "unknown", std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt))
      ++changed;
  }
  if (changed == 0) return;
  engine.events().emit("grabber:changed", nullptr);
  wake.notify();
}

}  // namespace ovik
