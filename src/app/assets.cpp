/*
 * Answers a request path from the table of embedded brotli streams. serve_asset drives the rest:
 * resolve_asset turns the path into candidate keys and looks each up with find_asset,
 * brotli_inflate unpacks the entry found, and content_type_for names its type from the key and the
 * plain bytes. HTML answers also get the policy built by page_policy. The lookup relies on entries
 * being sorted by key, and nothing is cached between requests.
 */
#include "app/assets.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

namespace ovik::app {

const AssetEntry* find_asset(const EmbeddedAssets& assets, std::string_view key) {
  auto it = std::lower_bound(assets.entries.begin(), assets.entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound gives the first key not less than the one asked for, which may be a later key, so
  // equality still has to be checked.
  if (it == assets.entries.end() || it->key != key) return nullptr;
  return &*it;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A broken escape stays as written.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string: "%4" at the very end is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, which is '/'. The two digits are then skipped, so decoded
        // text is not decoded a second time.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

const AssetEntry* resolve_asset(const EmbeddedAssets& assets, std::string_view request_path) {
  std::string_view p = request_path;
  // Cut before decoding, so that an escaped "%3F" or "%23" stays part of the file name instead of
  // starting a query or fragment.
  if (auto cut = p.find_first_of("?#"); cut != std::string_view::npos) p = p.substr(0, cut);
  // A lone "/" is used up here, leaving an empty path that becomes index.html below.
  if (p.ends_with('/')) p.remove_suffix(1);
  if (p.starts_with('/')) p.remove_prefix(1);
  std::string path = percent_decode(p);
  if (path.empty()) path = "index.html";

  // The first hit wins. "/about" tries "/about", "/about.html", "/about/index.html" and then
  // "/index.html", so an unknown path gets the main page rather than a not-found error.
  for (const std::string& key :
       {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    if (const AssetEntry* e = find_asset(assets, key)) return e;
  }
  return nullptr;
}

std::string content_type_for(std::string_view key, std::string_view body) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> by_extension{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  // Only the last path segment is searched for a dot, so "/v1.2/readme" has no extension.
  auto slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, type] : by_extension)
      if (e == ext) return std::string(type);
  }
  // Reached when the extension is missing or not in the table above. The last entry gives its
  // length because a plain literal would end at its first NUL byte, and the empty prefix would
  // match every body.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> by_magic{{
      {"wOF2", "font/woff2"},
      {"wOFF", "font/woff"},
      {"\x89PNG", "image/png"},
      {"OTTO", "font/otf"},
      {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
  }};
  for (const auto& [magic, type] : by_magic)
    if (body.starts_with(magic)) return std::string(type);
  return "application/octet-stream";
}

std::string page_policy(const EmbeddedAssets& assets) {
  std::string policy(kBasePolicy);
  policy += "; script-src 'self'";
  // Each hash already carries its own single quotes and needs only a space before it.
  for (std::string_view h : assets.script_hashes) {
    policy += ' ';
    policy += h;
  }
  return policy;
}

Result<std::string> brotli_inflate(const uint8_t* data, size_t size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return fail(AppError::other("Out of memory."));
  std::string out;
  size_t avail_in = size;
  const uint8_t* next_in = data;
  BrotliDecoderResult r;
  // Each pass inflates up to 64 KiB and appends what was written; the decoder state keeps its
  // place in the input between passes.
  do {
    std::array<uint8_t, 64 * 1024> buf;
    size_t avail_out = buf.size();
    uint8_t* next_out = buf.data();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Freed before the result is checked, so the failure return below doesn't leak the decoder.
  BrotliDecoderDestroyInstance(st);
  // A stream that is cut short ends the loop asking for more input, and bytes left over after a
  // complete stream count as damage too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0)
    return fail(AppError::other("An embedded file of the program is damaged."));
  return out;
}

Result<AssetResponse> serve_asset(const EmbeddedAssets& assets, std::string_view request_path) {
  const AssetEntry* e = resolve_asset(assets, request_path);
  if (!e) return fail(AppError::not_found());
  auto body = brotli_inflate(e->data, e->size);
  if (!body) return fail(body.error());
  AssetResponse r;
  r.key = std::string(e->key);
  // Typed by the entry that answered, not the requested path: "/settings" answered by
  // "/index.html" is text/html and so gets the policy.
  r.content_type = content_type_for(e->key, *body);
  if (r.content_type == "text/html") r.csp = page_policy(assets);
  r.body = std::move(*body);
  return r;
}

}  // namespace ovik::app
