// What the application does with each pipe request: the hello reply with the catch rules, a
// caught download recorded as a pending catch and followed up on threads of the Engine's (probe
// with the browser's referrer, user agent and cookies and the site's login, at most 20 s, then
// "catch:incoming"), a page's links recorded as pending catches (those beyond what may wait are
// counted, not stored) and announced in one "links:incoming" with the downloads they duplicate,
// a site's cookies stored as its login. Never waits on the network: only the
// follow-up does. A catch whose threads cannot start is dropped and answered with the failure;
// Engine::shutdown ends and joins every follow-up, which then announces nothing.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/protocol.hpp"
#include "core/error.hpp"
#include "engine/engine.hpp"
#include "net/probe.hpp"

namespace ovik::bridge {

// What the bridge needs of the layers above it. Every member may be empty.
struct BridgeHooks {
  // Un-minimises, shows and focuses the window "main" (nothing when there is none).
  std::function<void()> raise_main_window;
  // The "catch:incoming" payload for a probe outcome; nothing when it can't be made.
  std::function<std::optional<nlohmann::json>(Engine&, const CatchMsg&, const std::string& catch_id,
                                              const Result<ProbeInfo>&)>
      catch_payload;
  // Grabbed links of this host that were found offline are checked again.
  std::function<void(const std::string& host)> recheck_links_for_host;
  // How long the follow-up's probe may take.
  std::chrono::steady_clock::duration probe_limit = std::chrono::seconds(20);
};

// The "links:incoming" payload: the links of a page, each already a pending catch.
struct IncomingLink {
  std::string catch_id;
  std::string url;
  std::string file_name;
  std::optional<std::string> text;  // the link's text on the page
  std::string extension;
  std::optional<std::string> dup_of_download_id;  // a download that already has this link
};
struct LinksEvent {
  std::optional<std::string> page_url;
  std::vector<IncomingLink> links;
  uint64_t refused = 0;     // links of the page turned away: as many as may wait are waiting
  uint64_t wait_limit = 0;  // how many catches may wait at once
};
// The "account:imported" payload: the site account that took a browser's cookies.
struct AccountImported {
  std::string id;
  std::string host;
  uint64_t count = 0;
};
// The one writer of each, keys sorted as every event's.
void to_json(nlohmann::json& j, const IncomingLink& l);
void to_json(nlohmann::json& j, const LinksEvent& e);
void to_json(nlohmann::json& j, const AccountImported& a);

inline constexpr size_t kMaxLinksPerRequest = 2000;
inline constexpr std::string_view kAppVersion = "0.1.0";

// Carries out one request and builds its reply. Safe from several connection threads at once.
PipeReply handle_pipe_request(const Request& request, const BridgeHooks& hooks,
                              const EnginePtr& engine);

// The request options of a catch: its referrer, user agent and cookie text, no login.
RequestOptions catch_request_options(const PendingCatch& c);

// The extension of a file name for the links dialog: the text after the last dot when the name
// has a dot after its first character, ASCII letters lowered; else empty.
std::string link_extension(std::string_view file_name);

}  // namespace ovik::bridge
