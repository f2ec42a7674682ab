// The page scanner: reads one HTML page and lists the file links on it (documents, archives,
// media, programs it links to or embeds), while links to other pages are only counted. A pure
// function over the page's text and address: it never fetches, stores or fails, and scans of
// different pages may run on any threads at once. Fetching the page and its checks belong to the
// scan command.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/url.hpp"

namespace ovik {

struct PageScanResult {
  std::optional<std::string> title;  // the first title element's text, trimmed; none when blank
  std::vector<std::string> links;    // absolute file links, one per duplicate key, in page order
  uint64_t pages_skipped = 0;        // distinct links from anchors to other pages
  // The scan stopped at the first file link past its limit: `links` holds the limit and one
  // more, and pages_skipped counts only part of the page.
  bool over_limit = false;
};

// Parses `html` as the HTML standard does (any input is a document) and collects, in this order:
// the anchors' file links, the media sources (video, audio, source, embed; always files), then
// file links written in the page's text. Relative links resolve against the page's first base
// element when it resolves, else against `page`. Only http, https and ftp links count; fragments
// are dropped, and so are links with a host of full stops alone and links (as written or once
// resolved) longer than kMaxLinkBytes. Linear in the page whatever it nests (a 5 MiB page takes
// well under 2 s). The page is read once, a piece at a time (after a first look for its base
// element), and each link is taken as its piece is read: what the scan holds is one piece's
// tree, at most `max_links` + 1 file links with their keys, and a hash for each page link it
// counts. Once `stop` is asked it ends early with an empty result.
PageScanResult scan_page(std::string_view html, const Url& page, std::stop_token stop = {},
                         size_t max_links = static_cast<size_t>(-1) - 1);

// Whether the link looks like a page rather than a file, by the extension of its last path
// segment: a file has one of 1 to 5 ASCII letters or digits after a dot that does not start the
// segment, and it is none of the usual page extensions (html, php, asp, ...).
bool looks_like_page(const Url& url);

}  // namespace ovik
