#include "grabber/online_check.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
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
                                               std::stop_token outer) {
  const RequestOptions options = apply_site_auth(*engine.db(), url, {});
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

void check_link(Engine& engine, const std::string& id, const std::string& url, Permits& host,
                Permits& batch, std::stop_token stop) {
  Permit for_host(host);
  Permit for_batch(batch);
  auto outcome = probe_in_time(engine, url, stop);
  if (!outcome) return;
  Db& db = *engine.db();
  if (*outcome) {
    const ProbeInfo& info = **outcome;
    std::optional<std::string> name;
    if (info.file_name != "download") name = info.file_name;
    (void)set_link_check_result(db, id, "online", name, info.size, info.resumable, std::nullopt);
    apply_check_result(engine, id);
    return;
  }
  const Verdict v = judge(outcome->error());
  (void)set_link_check_result(db, id, v.availability, std::nullopt, std::nullopt, std::nullopt,
                              v.reason);
}

}  // namespace

void apply_check_result(Engine& engine, const std::string& link_id) {
  Db& db = *engine.db();
  auto links = list_grabbed_links(db);
  if (!links) return;
  auto link = std::find_if(links->begin(), links->end(),
                           [&](const GrabbedLink& l) { return l.id == link_id; });
  if (link == links->end()) return;
  auto packages = list_packages(db, "grabber");
  if (!packages) return;
  auto pkg = std::find_if(packages->begin(), packages->end(),
                          [&](const Package& p) { return p.id == link->package_id; });
  if (pkg == packages->end()) return;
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
  std::map<std::string, std::unique_ptr<Permits>> hosts;
  WakeSignal ended;
  std::atomic<size_t> running{claimed->size()};
  std::vector<std::jthread> checks;
  checks.reserve(claimed->size());
  for (const auto& [id, url] : *claimed) {
    auto& host = hosts[url_host(url)];
    if (!host) host = std::make_unique<Permits>(kChecksPerHost);
    checks.emplace_back([&, id = id, url = url, permits = host.get()] {
      check_link(engine, id, url, *permits, batch, stop);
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
