// The built front end embedded in the program, and how a window's request is answered from it.
// Every file is stored as one brotli stream under its path ("/index.html", "/assets/...");
// each request inflates a fresh copy. Nothing here reads the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ovik::app {

struct AssetEntry {
  std::string_view key;  // "/index.html", "/assets/index-1a2b3c4d.js"
  const uint8_t* data;   // brotli stream
  size_t size;
};

struct EmbeddedAssets {
  std::span<const AssetEntry> entries;              // sorted by key
  std::span<const std::string_view> script_hashes;  // "'sha256-...'" of every script file
};

struct AssetResponse {
  std::string key;           // the entry that answered
  std::string body;          // the plain bytes
  std::string content_type;  // "text/html", "text/javascript", ...
  std::string csp;           // the page policy; empty for every answer but HTML
};

// The content-security policy of every page, before the script sources are added.
inline constexpr std::string_view kBasePolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "connect-src ipc: http://ipc.localhost";

// The entry of an exact key, or null.
const AssetEntry* find_asset(const EmbeddedAssets& assets, std::string_view key);

// The entry that answers a request path (query and fragment allowed): the exact file, else
// "{path}.html", else "{path}/index.html", else the page itself. Null only when the table has
// no page.
const AssetEntry* resolve_asset(const EmbeddedAssets& assets, std::string_view request_path);

// The whole answer to a request: the entry inflated, its content type and, for HTML, the policy
// with a script-src of 'self' and the script hashes. Fails only on a damaged table.
Result<AssetResponse> serve_asset(const EmbeddedAssets& assets, std::string_view request_path);

// By extension, else by the leading bytes (fonts), else "application/octet-stream".
std::string content_type_for(std::string_view key, std::string_view body);

// The policy text of an HTML answer.
std::string page_policy(const EmbeddedAssets& assets);

// Inflates one brotli stream.
Result<std::string> brotli_inflate(const uint8_t* data, size_t size);

}  // namespace ovik::app
