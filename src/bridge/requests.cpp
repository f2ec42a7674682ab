#include "bridge/requests.hpp"

#include <algorithm>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "core/lock_rank.hpp"
#include "core/url_key.hpp"
#include "net/cookie_import.hpp"
#include "net/file_names.hpp"
#include "net/site_login.hpp"
#include "store/catch_rules.hpp"
#include "store/grabber.hpp"

namespace ovik::bridge {

namespace {

using json = nlohmann::json;

PipeReply hello_reply(Engine& engine) {
  PipeReply r = PipeReply::success();
  r.app_version = std::string(kAppVersion);
  r.file_types.emplace();
  r.site_exceptions.emplace();
  if (auto rules = list_catch_rules(*engine.db())) {
    r.file_types = std::move(rules->file_types);
    r.site_exceptions = std::move(rules->site_exceptions);
  }
  std::sort(r.file_types->begin(), r.file_types->end());
  std::sort(r.site_exceptions->begin(), r.site_exceptions->end());
  r.keys = true;
  return r;
}

// The probe of one caught link. It runs on a thread of its own so that the limit can end it: the
// follow-up asks it to stop, and its transfer gives up at its next callback.
struct CatchProbe {
  LeafMutex mu;
  std::optional<Result<ProbeInfo>> outcome;  // the first one stays
  std::stop_source settled;                  // requested once there is an outcome
  std::stop_source cancel;

  void settle(Result<ProbeInfo> out) {
    {
      std::lock_guard lock(mu);
      if (outcome) return;
      outcome = std::move(out);
    }
    settled.request_stop();
  }
};

// Waits for the probe, at most the probe limit on the Engine's clock, then builds the payload,
// raises the main window and emits "catch:incoming". Quitting ends the wait at once and drops
// the catch unannounced. Joins the probe's thread before it returns.
void catch_followup_task(const CatchMsg& msg, const std::string& catch_id, const BridgeHooks& hooks,
                         Engine& engine, CatchProbe& probe, std::jthread& probe_thread) {
  {
    std::stop_callback quit(engine.stopping(), [&] { probe.settled.request_stop(); });
    if (engine.clock()->sleep_for(hooks.probe_limit, probe.settled.get_token()))
      probe.settle(fail(AppError::other("The server took too long to answer.")));
  }
  probe.cancel.request_stop();
  probe_thread.join();
  if (engine.stopping().stop_requested()) {
    (void)engine.take_catch(catch_id);  // taking it drops it: nobody is left to show it to
    return;
  }
  const Result<ProbeInfo>& outcome = *probe.outcome;  // the thread is joined: no lock needed
  std::optional<json> payload;
  if (hooks.catch_payload) payload = hooks.catch_payload(engine, msg, catch_id, outcome);
  if (hooks.raise_main_window) hooks.raise_main_window();
  if (payload) engine.events().emit("catch:incoming", std::move(*payload));
}

PipeReply catch_download(const CatchMsg& m, const BridgeHooks& hooks, const EnginePtr& engine) {
  if (!parse_http_url(m.url)) return PipeReply::failure("unsupported link");
  PendingCatch c{.url = m.url,
                 .referrer = m.referrer,
                 .page_url = m.page_url,
                 .user_agent = m.user_agent,
                 .cookies = m.cookies,
                 .caught_at = engine->clock()->now()};
  auto registered = engine->register_catch(c);
  if (!registered) return PipeReply::failure(registered.error().message());
  std::string id = std::move(*registered);
  // Both threads start before the browser is answered: without them nobody would ever be shown
  // the catch, so it goes and the browser hears why.
  auto refuse = [&](const AppError& e) {
    (void)engine->take_catch(id);  // taking it drops it: the browser hears why
    return PipeReply::failure(e.message());
  };
  auto probe = std::make_shared<CatchProbe>();
  auto started =
      engine->start_thread([probe, db = engine->db(), client = engine->current_http_client(), c] {
        const RequestOptions options =
            apply_site_auth(*db, c.url, catch_request_options(c), nullptr, LoginCookies::Last);
        probe->settle(probe_url(client, c.url, options, probe->cancel.get_token()));
      });
  if (!started) return refuse(started.error());
  auto probe_thread = std::make_shared<std::jthread>(std::move(*started));
  auto spawned = engine->spawn([m, id, hooks, engine, probe, probe_thread] {
    catch_followup_task(m, id, hooks, *engine, *probe, *probe_thread);
  });
  if (!spawned) {
    probe->cancel.request_stop();
    probe_thread->join();
    return refuse(spawned.error());
  }
  PipeReply r = PipeReply::success();
  r.accepted = true;
  r.catch_id = std::move(id);
  return r;
}

PipeReply add_links(const LinksMsg& m, const BridgeHooks& hooks, Engine& engine) {
  LinksEvent event{m.page_url, {}, 0, Engine::kMaxPendingCatches};
  std::vector<PendingCatch> catches;
  std::vector<const LinkItem*> taken;
  const size_t n = std::min(m.links.size(), kMaxLinksPerRequest);
  for (size_t i = 0; i < n; ++i) {
    const LinkItem& item = m.links[i];
    if (!parse_http_url(item.url)) continue;
    catches.push_back(PendingCatch{.url = item.url,
                                   .referrer = m.referrer ? m.referrer : m.page_url,
                                   .page_url = m.page_url,
                                   .user_agent = m.user_agent,
                                   .cookies = item.cookies,
                                   .caught_at = engine.clock()->now()});
    taken.push_back(&item);
  }
  if (catches.empty()) return PipeReply::failure("no downloadable links");
  // As many of the page's links wait as there is room for; no waiting one is pushed out, and
  // the dialog says how many were turned away.
  auto ids = engine.register_catches(std::move(catches));
  event.refused = taken.size() - ids.size();
  taken.resize(ids.size());
  // The dialog marks a link that a download already has, as the grabber does; unmarked when
  // the store can't be read.
  std::vector<std::string> keys;
  keys.reserve(taken.size());
  for (const LinkItem* item : taken) keys.push_back(url_key(item->url));
  auto downloaded = downloads_with_keys(*engine.db(), keys);
  for (size_t i = 0; i < taken.size(); ++i) {
    const LinkItem& item = *taken[i];
    std::string name = file_name_from_url(item.url);
    std::string extension = link_extension(name);
    std::optional<std::string> dup;
    if (downloaded)
      if (auto it = downloaded->find(keys[i]); it != downloaded->end()) dup = it->second;
    event.links.push_back(IncomingLink{std::move(ids[i]), item.url, std::move(name), item.text,
                                       std::move(extension), std::move(dup)});
  }
  const uint64_t count = event.links.size();
  // Told even when every link was turned away: the dialog showing the ones that wait says why.
  if (hooks.raise_main_window) hooks.raise_main_window();
  engine.events().emit("links:incoming", json(event));
  if (count == 0) return PipeReply::failure(std::string(Engine::kTooManyCatches));
  PipeReply r = PipeReply::success();
  r.accepted = true;
  r.count = count;
  return r;
}

PipeReply account_cookies(const AccountCookiesMsg& m, const BridgeHooks& hooks, Engine& engine) {
  const std::string text = m.cookies.dump(-1, ' ', false, json::error_handler_t::replace);
  auto imported = import_browser_cookies(*engine.db(), m.url, text, m.user_agent);
  if (!imported) return PipeReply::failure(imported.error().message());
  if (hooks.recheck_links_for_host) hooks.recheck_links_for_host(imported->host);
  engine.events().emit("account:imported",
                       json(AccountImported{imported->account_id, imported->host,
                                            static_cast<uint64_t>(imported->count)}));
  PipeReply r = PipeReply::success();
  r.accepted = true;
  r.count = static_cast<uint64_t>(imported->count);
  r.host = imported->host;
  return r;
}

}  // namespace

void to_json(nlohmann::json& j, const IncomingLink& l) {
  j = nlohmann::json::object();
  j["catchId"] = l.catch_id;
  j["url"] = l.url;
  j["fileName"] = l.file_name;
  j["text"] = l.text ? json(*l.text) : json(nullptr);
  j["extension"] = l.extension;
  j["dupOfDownloadId"] = l.dup_of_download_id ? json(*l.dup_of_download_id) : json(nullptr);
}

void to_json(nlohmann::json& j, const LinksEvent& e) {
  j = nlohmann::json::object();
  j["pageUrl"] = e.page_url ? json(*e.page_url) : json(nullptr);
  j["links"] = e.links;
  j["refused"] = e.refused;
  j["waitLimit"] = e.wait_limit;
}

void to_json(nlohmann::json& j, const AccountImported& a) {
  j = nlohmann::json::object();
  j["id"] = a.id;
  j["host"] = a.host;
  j["count"] = a.count;
}

std::string link_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return ext;
}

PipeReply handle_pipe_request(const Request& request, const BridgeHooks& hooks,
                              const EnginePtr& engine) {
  struct Visit {
    const BridgeHooks& hooks;
    const EnginePtr& engine;
    PipeReply operator()(const HelloMsg&) const { return hello_reply(*engine); }
    PipeReply operator()(const PingMsg&) const { return PipeReply::success(); }
    PipeReply operator()(const CatchMsg& m) const { return catch_download(m, hooks, engine); }
    PipeReply operator()(const LinksMsg& m) const { return add_links(m, hooks, *engine); }
    PipeReply operator()(const AccountCookiesMsg& m) const {
      return account_cookies(m, hooks, *engine);
    }
  };
  return std::visit(Visit{hooks, engine}, request);
}

RequestOptions catch_request_options(const PendingCatch& c) {
  return RequestOptions{.referrer = c.referrer,
                        .user_agent = c.user_agent,
                        .cookie_header = c.cookies,
                        .basic_login = std::nullopt};
}

}  // namespace ovik::bridge
