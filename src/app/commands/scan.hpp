// The page scan command: fetches the page a person typed through the shared client with the
// site's login, refuses what is not a readable page (a login page, a file, more than 5 MiB),
// lists its file links with the page scanner and puts them into the link grabber as one package
// with the source "crawl". Runs as a task: it blocks on the network, never on the main thread.
// Nothing is stored before the links go to the grabber, so every failure leaves it unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/args.hpp"
#include "app/dispatcher.hpp"
#include "core/error.hpp"
#include "net/http.hpp"
#include "store/db.hpp"

namespace ovik {
class Engine;
}

namespace ovik::app {

inline constexpr int64_t kScanPageCap = 5 * 1024 * 1024;

struct PageScan {
  std::string page;  // where the page was finally read from, after redirects
  std::optional<std::string> title;
  std::vector<std::string> links;
  uint64_t pages_skipped = 0;
};

// Fetches and scans the page; fails as the person is told (a page without file links too).
// Blocking; `client` is the clone the caller took. `stop` ends the fetch or the scan where it
// is, with "The application is closing.".
Result<PageScan> fetch_and_scan_page(const HttpClient& client, Db& db, const std::string& url,
                                     std::stop_token stop = {});

// Fetches, scans and hands the links to the grabber: {scan, added}. The Engine's shut-down
// stops it.
Result<nlohmann::ordered_json> scan_page_into_grabber(Engine& engine, const std::string& url);

// The package the links go into: the title's first 120 characters, else the page's host.
std::string scan_package_name(const PageScan& scan);

void register_scan_commands(CommandTable& table);

template <>
struct Record<PageScan> {
  static constexpr std::string_view name = "PageScan";
  static constexpr auto fields = std::make_tuple(
      field("page", &PageScan::page), field("title", &PageScan::title),
      field("links", &PageScan::links), field("pagesSkipped", &PageScan::pages_skipped));
};

}  // namespace ovik::app
