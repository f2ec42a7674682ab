// Update checks and installation. The update address serves a release manifest of ours:
//
//   {"version": "0.2.0", "notes": "...", "pub_date": "2025-03-01T09:05:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../ovik-0.2.0.tar.gz",
//                                   "signature": "<base64 of the minisign signature file>"}}}
//
// The artifact is a tar.gz of the programs. It is written as it arrives to a file of its own in
// the data folder (memory stays flat for any size, up to a bound) and its signature is checked
// over exactly the bytes of that file, against the configured public key, before anything
// unpacks or runs them; the same open file is then unpacked, and removed whatever the outcome. The
// signature's trusted comment names the release it was made for, "ovik 0.2.0" (minisign -t "ovik
// 0.2.0"): it must name the manifest's version, which must be above the running one, so an older
// signed release can't be passed off as a newer one. Any failure refuses the whole update and
// changes nothing. Then the programs are unpacked into a folder beside the running program and each
// is renamed into place (a failed rename puts the ones already moved back), and the application
// restarts itself. Only https addresses are used, or http to the loopback host (for tests).
//
// Threads: check and install block on the network; they run on worker threads, never on the
// main one. Nothing here holds a lock of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "app/args.hpp"
#include "core/error.hpp"
#include "core/url.hpp"
#include "engine/engine.hpp"
#include "net/http.hpp"
#include "platform/desktop.hpp"

namespace ovik::app {

// The manifest's key for the artifact of this build.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
// The setting that replaces the compiled-in public key (base64 of a minisign key file).
inline constexpr std::string_view kUpdaterPubkeySetting = "updater_pubkey";

struct UpdateInfo {
  bool configured = false;
  std::string current;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
};

template <>
struct Record<UpdateInfo> {
  static constexpr std::string_view name = "UpdateInfo";
  static constexpr auto fields = std::make_tuple(
      field("configured", &UpdateInfo::configured), field("current", &UpdateInfo::current),
      field("version", &UpdateInfo::version), field("notes", &UpdateInfo::notes),
      field("date", &UpdateInfo::date));
};

// The "update:available" payload: the record with its keys sorted.
nlohmann::json update_info_event(const UpdateInfo& info);

// The build's release manifest address (OVIK_UPDATE_URL). A placeholder on a name kept for
// examples (is_reserved_example_host) means this build has no update service.
extern const std::string_view kBuiltInUpdateUrl;

// DOWNLOADER_UPDATE_URL when set and valid UTF-8, else `built_in` unless it is a placeholder;
// trimmed. Nothing when that leaves it empty or it is a placeholder: updates are not set up.
std::optional<std::string> update_url(const platform::EnvLookup& env = platform::process_env,
                                      std::string_view built_in = kBuiltInUpdateUrl);

// update_url parsed: nothing when not set up; "The update address isn't valid." when it is no
// absolute URL; "Updates must come over https." for any scheme but https, except http to
// localhost, 127.0.0.1 or [::1].
Result<std::optional<std::string>> update_endpoint(
    const platform::EnvLookup& env = platform::process_env);

// https, or http to a loopback host.
bool is_allowed_update_address(const Url& url);

// -1, 0 or 1 as a is older, the same or newer than b: semantic versions (an optional "v",
// MAJOR.MINOR.PATCH, an optional pre-release that sorts before the release, build data ignored).
// Nothing when either is no such version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// An RFC 3339 time ("2025-03-01T09:05:00Z") as the front end shows it, in its own offset:
// "2025-03-01 9:05:00.0 +00:00:00". Nothing when it is no such time.
std::optional<std::string> format_release_date(std::string_view rfc3339);

// What a release's trusted comment begins with; the version follows.
inline constexpr std::string_view kSignedCommentPrefix = "ovik ";

// The version a trusted comment "ovik VERSION" names; nothing for any other comment.
std::optional<std::string> signed_release_version(std::string_view trusted_comment);

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // already formatted; nothing when absent or unreadable
  std::string artifact_url;
  std::string signature;  // the signature file's text
};

// The manifest's release for `platform`; the error (Other) says what is wrong with it.
Result<Release> parse_release_manifest(std::string_view json, std::string_view platform);

// What a release's package can hold: its few programs. A package past either bound is refused
// as soon as the bound is passed, before more is written.
struct PackageLimits {
  int64_t max_entries = 16;                // entries of the archive, whatever their kind
  int64_t max_bytes = int64_t{512} << 20;  // the bytes of all its programs together
};

struct UpdaterSettings {
  std::string endpoint;
  std::string pubkey;  // base64 of the minisign public key file
  std::string current_version;
  std::filesystem::path program;  // the running program's file; its folder receives the update
  // Where the artifact is written while it is checked: the data folder; empty: the program's.
  std::filesystem::path download_dir;
  HttpClient client;
  std::string platform = std::string(kUpdatePlatform);
  int64_t max_artifact_bytes = int64_t{512} << 20;
  PackageLimits package{};
};

class Updater {
 public:
  explicit Updater(UpdaterSettings s) : s_(std::move(s)) {}

  // Fetches the manifest: the release when it is newer than the running version, nothing when
  // not (or when the server answers 204). The error (Other) holds the updater's own text, for the
  // caller's sentence.
  Result<std::optional<Release>> check(std::stop_token stop = {}) const;

  // Downloads the artifact, checks its signature and the version it was signed for (the
  // release's, above the running one) and installs its programs beside the running one. Returns
  // the program to start in place of this one. On failure (Other, with the updater's own text)
  // nothing was changed. In phases:
  //   check_install_place     the key, the artifact's address, a program folder we may write
  //   fetch_checked_artifact  the artifact into a file of its own, its signature and signed
  //                           version checked over exactly those bytes
  //   install_programs        unpacked (within settings' package limits) into a folder beside
  //                           the programs, then each moved over its namesake
  Result<std::filesystem::path> download_and_install(const Release& release,
                                                     std::stop_token stop = {}) const;

 private:
  UpdaterSettings s_;
};

// The updater for `endpoint`: the public key from the setting updater_pubkey when it holds a
// text, else the compiled-in one; the Engine's HTTP client when one is registered.
Result<Updater> configure_updater(AppHandle& app, const std::string& endpoint);

Result<UpdateInfo> check_for_update(AppHandle& app,
                                    const platform::EnvLookup& env = platform::process_env);

// What the build does about updates, without asking anyone: whether an address is set up (the
// daily check runs only then) and this version; no newer version is looked for.
UpdateInfo update_status(const platform::EnvLookup& env = platform::process_env);

// The install command: check, stop every download job, download, verify, install, restart.
// On success the application is restarting; any failure is answered and changes nothing else
// (the stopped jobs stay stopped). While one runs, another is refused at once with a sentence
// (it changes nothing, stops nothing and fetches nothing).
Status install_update(AppHandle& app, const EnginePtr& engine,
                      const platform::EnvLookup& env = platform::process_env);

// The background check: after 60 s, then every 86400 s (the engine's clock), while the setting
// auto_update_check (default true) is on and an address is set up; a newer version is sent as
// "update:available". Failures are dropped. Ends when `stop` is requested.
void auto_update_task(std::weak_ptr<AppHandle> app, const EnginePtr& engine, std::stop_token stop,
                      const platform::EnvLookup& env = platform::process_env);

// Starts auto_update_task on a thread the handle owns; fails when the thread cannot start.
Status start_update_checks(const std::shared_ptr<AppHandle>& app, const EnginePtr& engine);

}  // namespace ovik::app
