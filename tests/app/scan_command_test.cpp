/*
 * Checks fetching a web page and collecting its file links, against a local HTTP server. Each test
 * first registers its pages there, then either scans one directly, to see the links or the
 * refusal, or runs the grabber_scan_page command, to see what reaches the database. The direct
 * scans share the engine's HTTP client and the fixture's database, which is also where a site's
 * login is put.
 */
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "app/commands/scan.hpp"
#include "app/downloads_fixture.hpp"
#include "support/account_fixture.hpp"

namespace ovik::app::test {

namespace {

ovik::test::Resource page(std::string body, std::string type = "text/html") {
  ovik::test::Resource r;
  r.body = std::move(body);
  r.content_type = std::move(type);  // empty: no Content-Type at all
  return r;
}

}  // namespace

class ScanPageFetch : public CommandsTest {
 protected:
  Result<PageScan> scan(const std::string& path) {
    return fetch_and_scan_page(engine->current_http_client(), *store.db, server.url(path));
  }
  // A successful scan becomes a fixed text, so an unexpected success shows as a plain mismatch and
  // the error of a good result is never read.
  std::string message(const Result<PageScan>& r) {
    return r ? std::string("(scanned)") : r.error().message();
  }
  ovik::test::HttpServer server;
};

TEST_F(ScanPageFetch, ScansPagesAndRefusesWhatIsNoPage) {
  const std::string links = R"(<a href="a.zip">a</a>)";
  server.serve("/html", page(links, "text/html; charset=utf-8"));
  server.serve("/xhtml", page(links, "application/xhtml+xml"));
  server.serve("/plain", page("http://h.test/t.zip", "text/plain"));
  server.serve("/untyped", page(links, ""));
  // The body is the same HTML that passes above, so the refusal rests on the declared type alone.
  server.serve("/zip", page(links, "application/zip"));
  // None of the three counts as a file: two have no extension, and .php is taken for a page.
  server.serve("/pages", page(R"(<a href="/x">1</a><a href="/y">2</a><a href="/z.php">3</a>)"));
  server.serve("/empty", page("<p>nothing</p>"));
  server.handle("/login", [](const auto&, ovik::test::Responder& out) {
    out.send_head(403, {"Content-Length: 0"});
  });
  server.handle("/gone", [](const auto&, ovik::test::Responder& out) {
    out.send_head(404, {"Content-Length: 0"});
  });

  // The streamed text is evaluated only when the check fails, so the second scan does not run for
  // a page that passes.
  for (const char* ok_path : {"/html", "/xhtml", "/plain", "/untyped"})
    EXPECT_TRUE(scan(ok_path)) << ok_path << ": " << message(scan(ok_path));
  EXPECT_EQ(message(scan("/zip")), "That link is a file, not a page. Add it as a normal link.");
  EXPECT_EQ(message(scan("/pages")), "No file links on that page (only 3 links to other pages).");
  EXPECT_EQ(message(scan("/empty")), "No file links on that page.");
  EXPECT_EQ(message(scan("/login")),
            "The page needs a login. Open it in your browser and use \"Download links on this "
            "page\" from the extension instead.");
  auto gone = scan("/gone");
  ASSERT_FALSE(gone);
  // A 404 keeps its status in the error, unlike the 403 above, which is turned into advice about
  // logging in.
  EXPECT_EQ(gone.error(), AppError::http(404));

  const size_t before = server.requests().size();
  // Called directly because scan() can only build addresses on the test server.
  auto ftp = fetch_and_scan_page(engine->current_http_client(), *store.db, "ftp://h.test/");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().code(), "invalid_url");
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(ScanPageFetch, TheCapIsFiveMiBOfBody) {
  std::string body = R"(<a href="a.zip">a</a>)";
  // Padding with spaces brings the body to exactly the cap, and the push_back below makes it one
  // byte more. The link at the start is needed, or the page at the cap would be refused for having
  // no files.
  body.resize(kScanPageCap, ' ');
  server.serve("/at-cap", page(body));
  body.push_back(' ');
  server.serve("/over", page(body));
  EXPECT_TRUE(scan("/at-cap"));
  EXPECT_EQ(message(scan("/over")), "That page is larger than 5 MB, so it wasn't scanned.");
}

TEST_F(ScanPageFetch, ARedirectedPageReportsAndResolvesAgainstItsFinalAddress) {
  server.serve("/docs/list/", page("<title> Files </title><a href=\"../a.pdf\">a</a>"));
  server.redirect("/start", "/docs/list/");
  auto r = scan("/start");
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(r->page, server.url("/docs/list/"));
  // The link ../a.pdf read from /docs/list/ gives /docs/a.pdf; read from /start it would have
  // given /a.pdf.
  EXPECT_EQ(r->links, std::vector<std::string>{server.url("/docs/a.pdf")});
  EXPECT_EQ(r->title, "Files");
}

TEST_F(ScanPageFetch, SendsTheSitesLogin) {
  ovik::test::add_account(*store.db,
                          {.id = "acc", .host = "127.0.0.1", .username = "me", .secret = "pw"});
  server.serve("/members", page(R"(<a href="a.zip">a</a>)"));
  ASSERT_TRUE(scan("/members"));
  auto seen = server.requests_for("/members");
  // Exactly one request means the login went out with the first one, without waiting for the
  // server to ask for it.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Basic bWU6cHc=");
}

// Quitting must not wait for a page that trickles in, nor for its scan.
TEST_F(ScanPageFetch, StoppingEndsAScanInProgress) {
  std::promise<void> started;
  server.handle("/slow", [&](const auto&, ovik::test::Responder& out) {
    // The declared length is far more than what is sent, so the client has to go on waiting for
    // the rest of the body.
    out.send_head(200, {"Content-Type: text/html", "Content-Length: 100000"});
    out.send(R"(<a href="a.zip">a</a>)");
    // Set only after the head and the first link are sent, so the stop arrives while the body is
    // being awaited and not before the request.
    started.set_value();
    out.stall(std::chrono::hours(1));
  });
  std::stop_source stop;
  // Written by the scanning thread and read only after join, so it needs no lock.
  std::optional<Result<PageScan>> result;
  std::thread scanning([&] {
    result = fetch_and_scan_page(engine->current_http_client(), *store.db, server.url("/slow"),
                                 stop.get_token());
  });
  started.get_future().wait();
  stop.request_stop();
  // Joining before the stall is released matters: the scan has to end because of the stop, not
  // because the server let go.
  scanning.join();
  server.release_stalls();
  ASSERT_TRUE(result);
  EXPECT_EQ(message(*result), "The application is closing.");
}

TEST(ScanPackageName, TitleCutTo120CharactersElseTheHost) {
  PageScan s;
  s.page = "https://Docs.Example.test/x";
  EXPECT_EQ(scan_package_name(s), "docs.example.test");
  std::string title;
  for (int i = 0; i < 150; ++i) title += "\xC3\xA9";  // two bytes each
  s.title = title;
  // 120 characters of two bytes each are 240 bytes out of 300, so the cut counts characters and
  // does not split one.
  EXPECT_EQ(scan_package_name(s), title.substr(0, 240));
}

// Exactly the grabber's cap is taken; one more is refused before anything is stored, the scan
// having stopped there.
TEST_F(ScanPageFetch, APageOverTheGrabbersCapIsRefusedWithNothingStored) {
  // The number in each name makes the links distinct, so n links are n different files.
  auto links = [](int n) {
    std::string html;
    for (int i = 0; i < n; ++i) html += "<a href=f" + std::to_string(i) + ".zip>x</a>";
    return html;
  };
  server.serve("/at-cap", page(links(5000)));
  server.serve("/over-cap", page(links(5001)));
  // At no more than 25 bytes a link this page stays below 3.75 MB, under the size cap, so it is
  // the number of links that gets it refused.
  server.serve("/far-over", page(links(150000)));
  for (const char* path : {"/over-cap", "/far-over"}) {
    EXPECT_EQ(err("grabber_scan_page", {{"url", server.url(path)}})["message"],
              "That's more than 5000 links. Add up to 5000 at a time.")
        << path;
  }
  // Has to come before the scan at the cap, which does store its links.
  EXPECT_EQ(count("SELECT count(*) FROM grabbed_links"), 0);
  EXPECT_EQ(ok("grabber_scan_page", {{"url", server.url("/at-cap")}})["added"]["added"], 5000);
}

}  // namespace ovik::app::test

namespace ovik::app::test {

TEST_F(ScanPageFetch, TheCommandPutsTheFilesIntoOneCrawlPackageThatRecordsThePage) {
  server.serve("/course/",
               page("<title>Course</title><a href=\"a.pdf\">a</a><a href=\"b.zip\">b</a>"
                    "<a href=\"/next\">next</a>"));
  auto r = ok("grabber_scan_page", {{"url", server.url("/course/")}});
  EXPECT_EQ(r["scan"]["title"], "Course");
  // The link to /next has no file extension, so it is counted as skipped and adds no row.
  EXPECT_EQ(r["scan"]["pagesSkipped"], 1);
  EXPECT_EQ(r["added"]["added"], 2);
  EXPECT_EQ(r["added"]["packages"], 1);
  EXPECT_EQ(count("SELECT count(*) FROM packages WHERE stage = 'grabber' AND source = 'crawl' "
                  "AND name = 'Course'"),
            1);
  // The joined string is a temporary that lives until the end of the full expression, so the
  // pointer from c_str() stays valid during the call.
  EXPECT_EQ(
      count(("SELECT count(*) FROM grabbed_links WHERE page_url = '" + server.url("/course/") + "'")
                .c_str()),
      2);
  // No page is registered at this path, so the server's error status comes back through the
  // command as an http error.
  EXPECT_EQ(err("grabber_scan_page", {{"url", server.url("/nothing")}})["code"], "http");
}

}  // namespace ovik::app::test
