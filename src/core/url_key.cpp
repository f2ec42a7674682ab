#include "core/url_key.hpp"

#include <algorithm>

#include "core/unicode.hpp"
#include "core/url.hpp"

namespace ovik {

namespace {

std::string lower_host(const Url& url) {
  if (!url.host) return {};
  std::string host = *url.host;
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return host;
}

}  // namespace

std::string url_host(std::string_view link) {
  auto url = parse_url(link);
  if (!url) return {};
  return lower_host(*url);
}

UrlKeyAndHost url_key_and_host(std::string_view link) {
  if (trim_unicode_space(link).size() != link.size()) return {url_key(link), url_host(link)};
  auto url = parse_url(link);
  if (!url) return {std::string(link), {}};
  std::string host = lower_host(*url);
  return {url_key_of(std::move(*url)), std::move(host)};
}

std::string url_key(std::string_view link) {
  std::string_view trimmed = trim_unicode_space(link);
  auto url = parse_url(trimmed);
  if (!url) return std::string(trimmed);
  return url_key_of(std::move(*url));
}

std::string url_key_of(Url url) {
  url.fragment.reset();
  FormPairs pairs = parse_form_urlencoded(url.query.value_or(""));
  if (pairs.empty()) {
    url.query.reset();
  } else {
    // std::string compares its bytes as unsigned char, which is the byte order we want.
    std::sort(pairs.begin(), pairs.end());
    url.query = serialize_form_urlencoded(pairs);
  }
  // As the standard's setters do when fragment and query go: an opaque path would otherwise keep
  // blanks that stood before "#", and the key, read again, would no longer be itself.
  if (url.opaque_path && !url.query && !url.path.empty()) {
    while (!url.path[0].empty() && url.path[0].back() == ' ') url.path[0].pop_back();
  }
  return url.href();
}

}  // namespace ovik
