// libFuzzer target for the URL parser and link extraction. Besides crashes and sanitizer
// findings it checks properties that must hold for every input:
//  - a parsed URL's text parses again to the same text;
//  - the duplicate key of a key is the key itself;
//  - every extracted link parses with a host, and no two share a key;
//  - base_name never returns an empty text for a non-empty name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/url.hpp"
#include "core/url_key.hpp"
#include "grabber/links.hpp"

namespace {
void check(bool ok, const char* what, std::string_view detail) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto url = ovik::parse_url(text)) {
    std::string href = url->href();
    auto again = ovik::parse_url(href);
    check(again && again->href() == href, "href parses to itself", href);
    std::string key = ovik::url_key(text);
    check(ovik::url_key(key) == key, "key of a key", key);
  }

  std::unordered_set<std::string> keys;
  for (const auto& link : ovik::extract_links(text)) {
    auto url = ovik::parse_url(link);
    check(url && url->host && !url->host->empty(), "extracted link has a host", link);
    check(keys.insert(ovik::url_key(link)).second, "extracted links are distinct", link);
  }

  size_t nl = text.find('\n');
  std::string_view name = text.substr(0, nl);
  if (!name.empty()) check(!ovik::base_name(name).empty(), "base name not empty", name);
  return 0;
}
