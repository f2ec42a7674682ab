// The host and the duplicate key of a link: what the store writes into the host and url_key
// columns of downloads and grabbed links, and what the grabber compares to find duplicates.
// Both are pure, never fail, and are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/url.hpp"

namespace ovik {

// The link's host as the URL parser serialises it (ASCII, IPv6 in brackets, no port), in ASCII
// lower case; empty when the text is no URL or the URL has no host.
std::string url_host(std::string_view link);

// The duplicate key: the parsed URL without its fragment and with its query pairs sorted (by
// name, then value, as bytes) and form-encoded again; no "?" when the query holds no pair. A
// text that is no URL is its own key, trimmed of Unicode white space.
std::string url_key(std::string_view link);

// The duplicate key of a URL already parsed from a link (saves the second parse when the
// caller has one). Equal to url_key of the link text.
std::string url_key_of(Url url);

struct UrlKeyAndHost {
  std::string key;
  std::string host;
};

// url_key and url_host of one link, parsing it once when both would parse the same text (the
// text has no white space around it).
UrlKeyAndHost url_key_and_host(std::string_view link);

}  // namespace ovik
