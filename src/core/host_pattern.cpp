#include "core/host_pattern.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace ovik {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_space(UChar32 c) {
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < len) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(s, next, len, c);
    if (!is_space(c)) break;
    start = next;
  }
  int32_t end = len;
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, start, prev, c);
    if (!is_space(c)) break;
    end = prev;
  }
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

bool has_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (is_space(c)) return true;
  }
  return false;
}

bool host_matches(std::string_view host_in, std::string_view pattern_in) {
  const std::string host = ascii_lower(host_in);
  std::string pattern = ascii_lower(trim_white_space(pattern_in));
  std::string_view p = pattern;
  while (p.starts_with("https://")) p.remove_prefix(8);
  while (p.starts_with("http://")) p.remove_prefix(7);
  p = p.substr(0, p.find('/'));
  if (host.empty() || p.empty()) return false;
  if (p.starts_with("*.")) {
    const std::string_view suffix = p.substr(2);
    if (host == suffix) return true;
    return host.size() > suffix.size() && std::string_view(host).ends_with(suffix) &&
           host[host.size() - suffix.size() - 1] == '.';
  }
  return host == p;
}

}  // namespace ovik
