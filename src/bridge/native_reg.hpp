// Browser host registration: the host manifests that let a browser start ovik-host. Two
// manifests (Chromium form and Firefox form) go into the data folder's "native-messaging"
// folder; each browser's own per-user NativeMessagingHosts folder gets a copy of the one it
// reads (Chrome, Edge, Chromium and Brave under $XDG_CONFIG_HOME, Firefox under ~/.mozilla).
// Unregistering removes only those copies. Runs on the main thread; keeps no state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "pipe/pipe_path.hpp"

namespace ovik::bridge {

inline constexpr std::string_view kHostName = "com.brunlax.host";
inline constexpr std::string_view kBuiltInExtensionId = "okbjpdcfmhlagienoapkdmgjhbcifenl";

// "chrome-extension://{id}/" for each id, in order.
std::vector<std::string> chromium_origins(const std::vector<std::string>& ids);

// A Chromium extension id: exactly 32 letters from "a" to "p".
bool is_chromium_extension_id(std::string_view id);

// The built-in extension id, then the ids of DOWNLOADER_EXTRA_EXTENSION_IDS (comma-separated,
// trimmed; an item that is not a Chromium extension id is skipped; the variable is ignored when
// not valid UTF-8). Only these ids reach the Chromium manifest; the Firefox manifest takes no
// ids from the environment.
std::vector<std::string> allowed_extension_ids(const pipe::Env& env);

// The manifest's text: keys ascending, two-space indent, no line feed at the end.
std::string native_host_manifest(const std::filesystem::path& host_path, bool firefox,
                                 const pipe::Env& env);

// Where each browser looks for the host's manifest, with whether it reads the Firefox form.
struct BrowserManifestPlace {
  std::filesystem::path file;
  bool firefox = false;
};
// Empty when neither XDG_CONFIG_HOME nor HOME says where the user's folders are.
std::vector<BrowserManifestPlace> browser_manifest_places(const pipe::Env& env);

// Writes both manifests for the ovik-host beside `program` (the running application's own
// file) and the browsers' copies. "{path} is missing" when the host program is not there (then
// nothing is written).
Status register_native_host(const std::filesystem::path& data_dir,
                            const std::filesystem::path& program, const pipe::Env& env);

// Removes the browsers' copies; never fails.
void unregister_native_host(const pipe::Env& env);

// The running program's own file (/proc/self/exe).
Result<std::filesystem::path> own_program_path();

}  // namespace ovik::bridge
