/*
 * Downloads one web page, extracts its file links and passes them to the link grabber as a single
 * package. The transfer runs through two callbacks that can end it early, from the response head
 * or once the body grows too large, and that leave their reason in local variables. After the
 * transfer these reasons are checked before the transport's own result. The body is then scanned
 * against the address the page was finally read from, and the title or host of the result names
 * the package.
 */
#include "app/commands/scan.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "core/url_key.hpp"
#include "engine/engine.hpp"
#include "grabber/grabber.hpp"
#include "grabber/scan.hpp"
#include "net/probe.hpp"
#include "net/site_login.hpp"

namespace ovik::app {

namespace {

// Counted in scalar values, so the name may take more than 120 bytes.
constexpr size_t kPackageNameChars = 120;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The first `n` scalar values of valid UTF-8 text.
std::string first_scalars(std::string_view s, size_t n) {
  // `pos` moves by whole scalars, so the cut never splits a character: with n = 1, a text starting
  // with a two-byte letter is cut at byte 2. Text shorter than `n` comes back whole.
  size_t pos = 0;
  // Only the step past each scalar counts, not its value.
  for (size_t i = 0; i < n && pos < s.size(); ++i) (void)next_scalar(s, pos);
  return std::string(s.substr(0, pos));
}

}  // namespace

Result<PageScan> fetch_and_scan_page(const HttpClient& client, Db& db, const std::string& url,
                                     std::stop_token stop) {
  const auto closing = [] { return fail(AppError::other("The application is closing.")); };
  RequestOptions options = apply_site_auth(db, url, RequestOptions{});
  auto parsed = parse_http_url(url);
  if (!parsed) return fail(parsed.error());

  HttpRequest req;
  req.url = parsed->href();
  apply_request_options(req, options);

  // Filled by the callbacks, which can only answer whether to go on. The messages for the person
  // have to travel through these variables.
  std::optional<AppError> refused;
  std::string body;
  bool too_large = false;
  HttpSink sink;
  sink.on_head = [&](const HttpResponseHead& head) {
    if (head.status == 401 || head.status == 403) {
      refused = AppError::other(
          "The page needs a login. Open it in your browser and use \"Download links on this "
          "page\" from the extension instead.");
    } else if (head.status < 200 || head.status > 299) {
      // Any other status outside 200 to 299 is reported by its number, before any of its body is
      // collected.
      refused = AppError::http(static_cast<uint16_t>(head.status));
    } else if (auto type = header_text(head.headers, "Content-Type")) {
      // A response without a Content-Type is let through and scanned like a page.
      std::string lower = *type;
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      // A substring test, because the header may carry parameters: "text/html; charset=utf-8" and
      // "application/xhtml+xml" both pass, "application/zip" does not.
      if (!contains(lower, "html") && !contains(lower, "xml") && !contains(lower, "text/plain"))
        refused = AppError::other("That link is a file, not a page. Add it as a normal link.");
    }
    return !refused;
  };
  // Exactly 5,242,880 bytes still pass; a piece that would bring one byte more sets `too_large`
  // and is not appended.
  sink.on_body = [&](std::string_view piece) {
    // Stop before the piece that would pass the cap: the rest is never read.
    if (body.size() + piece.size() > static_cast<size_t>(kScanPageCap)) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto transfer = client.perform(req, sink, stop);
  // The order of these checks matters. Stopping from a callback can also make the transfer itself
  // fail, so the specific reasons are looked at before the general transport error, and closing
  // the application comes before them all.
  if (stop.stop_requested()) return closing();
  if (refused) return fail(*refused);
  if (too_large)
    return fail(AppError::other("That page is larger than 5 MB, so it wasn't scanned."));
  if (!transfer) return fail(transfer.error());

  Url page = *parsed;
  // If the final address doesn't parse, the typed one stands in as the page's address.
  if (auto final_url = parse_url(transfer->head.final_url)) page = std::move(*final_url);
  // The bytes are made valid UTF-8 first, whatever the server sent; first_scalars later relies on
  // that when it cuts the title.
  PageScanResult found = scan_page(utf8_lossy(body), page, stop, kMaxGrabberLinks);
  if (stop.stop_requested()) return closing();  // what the scan found is incomplete
  // The scan stops at the first link past the grabber's cap rather than gather them all.
  if (found.over_limit)
    return fail(AppError::other(fmt::format("That's more than {} links. Add up to {} at a time.",
                                            kMaxGrabberLinks, kMaxGrabberLinks)));
  // A page without file links is an error, not an empty result. With 3 skipped pages the message
  // ends in "(only 3 links to other pages)"; with none the remark is left out.
  if (found.links.empty()) {
    std::string remark = found.pages_skipped > 0
                             ? fmt::format(" (only {} links to other pages)", found.pages_skipped)
                             : "";
    return fail(AppError::other(fmt::format("No file links on that page{}.", remark)));
  }
  return PageScan{page.href(), std::move(found.title), std::move(found.links), found.pages_skipped};
}

std::string scan_package_name(const PageScan& scan) {
  if (scan.title) return first_scalars(*scan.title, kPackageNameChars);
  return url_host(scan.page);
}

Result<nlohmann::ordered_json> scan_page_into_grabber(Engine& engine, const std::string& url) {
  // The client returned here lives until the end of this statement, which covers the whole
  // blocking call.
  auto scan =
      fetch_and_scan_page(engine.current_http_client(), *engine.db(), url, engine.stopping());
  if (!scan) return fail(scan.error());
  GrabberAddInput in;
  // The grabber takes text, so the links are joined one to a line.
  for (const std::string& link : scan->links) in.text += link + "\n";
  in.package_name = scan_package_name(*scan);
  in.source = LinkSource::Crawl;
  in.page_url = scan->page;
  auto added = add_to_grabber(engine, in);
  if (!added) return fail(added.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["scan"] = encode_value(*scan);
  out["added"] = *added;
  return out;
}

void register_scan_commands(CommandTable& t) {
  t.add("grabber_scan_page", Runs::Network, {"url"},
        [](std::string url, Managed<Engine> e) { return scan_page_into_grabber(*e, url); });
}

}  // namespace ovik::app
