/*
 * Decides whether a host falls under a site pattern by folding both to lower case and cutting the
 * pattern down to its host part.
 */
#include "core/host_pattern.hpp"

#include "core/unicode.hpp"

namespace ovik {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool host_matches(std::string_view host_in, std::string_view pattern_in) {
  const std::string host = ascii_lower(host_in);
  std::string pattern = ascii_lower(trim_unicode_space(pattern_in));
  // A view into pattern, so cutting pieces off copies nothing.
  std::string_view p = pattern;
  while (p.starts_with("https://")) p.remove_prefix(8);
  while (p.starts_with("http://")) p.remove_prefix(7);
  p = p.substr(0, p.find('/'));
  if (host.empty() || p.empty()) return false;
  if (p.starts_with("*.")) {
    const std::string_view suffix = p.substr(2);
    if (host == suffix) return true;
    // Under "*.example.com", "a.example.com" passes and "badexample.com" fails on the dot; the
    // size check keeps that index in range.
    return host.size() > suffix.size() && std::string_view(host).ends_with(suffix) &&
           host[host.size() - suffix.size() - 1] == '.';
  }
  return host == p;
}

}  // namespace ovik
