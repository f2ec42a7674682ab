/*
 * Builds the browser host's manifests as JSON text and puts them on disk, or takes the browsers'
 * copies away. Registration checks that the host program is there, renders both forms in memory,
 * then sends each file through the same write-and-rename step, stopping at the first failure.
 * Registering and unregistering ask one function for the browsers' places, so both must see the
 * same environment to reach the same files. That environment is a lookup passed in by the caller.
 */
#include "bridge/native_reg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"

#ifndef OVIK_FIREFOX_ADDON_ID
// Stands when the build defines no id of its own; it is the one id the Firefox manifest allows.
#define OVIK_FIREFOX_ADDON_ID "companion@ovik.invalid"
#endif

namespace ovik::bridge {

namespace fs = std::filesystem;

namespace {

AppError io_failure(const std::error_code& ec, const fs::path& where) {
  return AppError::io(fmt::format("{}: {}", where.string(), ec.message()));
}

Status write_text(const fs::path& file, const std::string& text) {
  std::error_code ec;
  // Creates missing folders, so a browser's place is filled even when its folder doesn't exist
  // yet.
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(io_failure(ec, file.parent_path()));
  // Written beside and renamed over, so a browser never reads half a manifest.
  const fs::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffered bytes, so a full disk may show only here; the stream has to be
    // tested after it.
    out.close();
    if (!out) return fail(AppError::io(fmt::format("{}: can't write", tmp.string())));
  }
  fs::rename(tmp, file, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail(io_failure(ec, file));
  }
  return {};
}

}  // namespace

std::vector<std::string> chromium_origins(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(fmt::format("chrome-extension://{}/", id));
  return out;
}

bool is_chromium_extension_id(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

std::vector<std::string> allowed_extension_ids(const pipe::Env& env) {
  std::vector<std::string> ids{std::string(kBuiltInExtensionId)};
  auto extra = env("DOWNLOADER_EXTRA_EXTENSION_IDS");
  if (!extra || !is_valid_utf8(*extra)) return ids;
  std::string_view rest = *extra;
  // For "x, y," the items are "x", "y" and an empty one, each judged alone. At the last item find
  // gives npos, so substr takes all that is left and the loop ends after it.
  while (true) {
    const size_t comma = rest.find(',');
    std::string_view item = trim_unicode_space(rest.substr(0, comma));
    // Anything else would put text of the variable's choosing into the manifest.
    if (is_chromium_extension_id(item)) ids.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

std::string native_host_manifest(const fs::path& host_path, bool firefox, const pipe::Env& env) {
  nlohmann::json m = {{"description", "Lets the browser hand downloads to OVIK"},
                      {"name", std::string(kHostName)},
                      {"path", utf8_lossy(host_path.string())},
                      {"type", "stdio"}};
  if (firefox)
    m["allowed_extensions"] = {OVIK_FIREFOX_ADDON_ID};
  else
    m["allowed_origins"] = chromium_origins(allowed_extension_ids(env));
  // Bytes that aren't UTF-8 are replaced; the default handler would throw.
  return m.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<BrowserManifestPlace> browser_manifest_places(const pipe::Env& env) {
  auto home = env("HOME");
  fs::path config;
  // A relative XDG_CONFIG_HOME is passed over for .config under HOME. With XDG_CONFIG_HOME=/cfg
  // and HOME=/home/u, the Chromium-form files go under /cfg and the Firefox one under
  // /home/u/.mozilla.
  if (auto x = env("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/')
    config = *x;
  else if (home && !home->empty())
    config = fs::path(*home) / ".config";
  std::vector<BrowserManifestPlace> out;
  const std::string file = std::string(kHostName) + ".json";
  if (!config.empty()) {
    for (const char* dir :
         {"google-chrome", "microsoft-edge", "chromium", "BraveSoftware/Brave-Browser"})
      out.push_back({config / dir / "NativeMessagingHosts" / file, false});
  }
  if (home && !home->empty())
    out.push_back({fs::path(*home) / ".mozilla" / "native-messaging-hosts" / file, true});
  return out;
}

Status register_native_host(const fs::path& data_dir, const fs::path& program,
                            const pipe::Env& env) {
  const fs::path host = program.parent_path() / "ovik-host";
  std::error_code ec;
  if (!fs::exists(fs::status(host, ec)))
    return fail(AppError::other(fmt::format("{} is missing", host.string())));

  const fs::path dir = data_dir / "native-messaging";
  // The texts contain the host's path, so a program that has moved must register again.
  const std::string chromium = native_host_manifest(host, false, env);
  const std::string firefox = native_host_manifest(host, true, env);
  if (auto s = write_text(dir / "chromium.json", chromium); !s) return s;
  if (auto s = write_text(dir / "firefox.json", firefox); !s) return s;
  for (const auto& place : browser_manifest_places(env)) {
    if (auto s = write_text(place.file, place.firefox ? firefox : chromium); !s) return s;
  }
  return {};
}

void unregister_native_host(const pipe::Env& env) {
  for (const auto& place : browser_manifest_places(env)) {
    // A failed removal doesn't keep the remaining places from being tried.
    std::error_code ec;
    fs::remove(place.file, ec);  // a copy that is not there is fine
  }
}

Result<fs::path> own_program_path() {
  std::error_code ec;
  // The link names the real file, so a start through a symlink still leads to the folder the
  // program lies in.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(io_failure(ec, "/proc/self/exe"));
  return p;
}

}  // namespace ovik::bridge
