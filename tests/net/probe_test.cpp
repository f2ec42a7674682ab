/*
 * Checks how a link is probed before a download: small helpers that parse links and headers are
 * called directly, then probe_url runs against a local HttpServer whose handlers script the
 * answers. A probe asks for one byte, follows redirects and reads size, resumability, type, name
 * and validators from the final head, or turns the answer into an AppError. Handlers run on the
 * server's side while the test waits in probe_url, so state shared with them is atomic. Paths must
 * be registered before they are probed, and a stalled handler is released after the probe has
 * returned.
 */
#include "net/probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "clients.hpp"
#include "net/proxy.hpp"
#include "support/http_server.hpp"
#include "support/wait_until.hpp"

namespace ovik {
namespace {

using namespace std::chrono_literals;
using test::direct_client;
using test::HttpServer;
using test::Responder;
using test::SeenRequest;

// Answers with a fixed head and the connection closed after it: the probe must not need a body.
void answer(HttpServer& s, const std::string& path, int status, std::vector<std::string> lines) {
  // The handler runs on a later request, after this function has returned, so status and lines are
  // captured by copy.
  s.handle(path, [status, lines](const SeenRequest&, Responder& out) {
    out.send_head(status, lines);
    out.close();
  });
}

// Outer whitespace is trimmed, including a tab, a newline and the ideographic space U+3000, while
// a space inside the path becomes %20. The href comes back normalised: the scheme and host in
// lower case, the default port 80 dropped and an empty path turned into a slash. A host made of
// nothing but dots is refused, also when the dots are percent-encoded, yet a..b passes because it
// has other characters.
TEST(ParseHttpUrl, AcceptsOnlyHttpAndHttpsWithAHost) {
  const struct {
    const char* text;
    const char* href;  // nullptr: invalid_url
  } cases[] = {
      {"  https://h.example/a b\u3000", "https://h.example/a%20b"},
      {"\thttp://H.Example:80/x\n", "http://h.example/x"},
      {"HTTPS://h.example", "https://h.example/"},
      {"ftp://h.example/file", nullptr},
      {"mailto:a@h.example", nullptr},
      {"file:///etc/passwd", nullptr},
      {"h.example/file", nullptr},
      {"word", nullptr},
      {"http://", nullptr},
      {"", nullptr},
      {"http://../a.zip", nullptr},
      {"http://%2e%2e/b.zip", nullptr},
      {"https://./x", nullptr},
      {"http://%2E%2e./x", nullptr},
      {"http://a..b/x", "http://a..b/x"},
  };
  for (const auto& c : cases) {
    auto r = parse_http_url(c.text);
    if (c.href) {
      // The fatal form matters here: the next line dereferences r.
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->href(), c.href);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), AppError::invalid_url());
    }
  }
}

// Lookup ignores case and the first header of a repeated name wins, so X-PLAIN yields the first
// value and not "second". A tab inside the text survives trimming, and a value that is blank after
// trimming counts as absent rather than as an empty string.
TEST(HeaderText, PrintableAsciiOnlyAndTrimmed) {
  HttpHeaders h;
  h.add("X-Plain", "  value\twith tab ");
  h.add("x-plain", "second");
  h.add("X-Utf8", "caf\xc3\xa9");
  h.add("X-Control", "a\x01b");
  h.add("X-Blank", " \t ");
  EXPECT_EQ(header_text(h, "X-PLAIN"), "value\twith tab");
  EXPECT_EQ(header_text(h, "X-Utf8"), std::nullopt);
  EXPECT_EQ(header_text(h, "X-Control"), std::nullopt);
  EXPECT_EQ(header_text(h, "X-Blank"), std::nullopt);
  EXPECT_EQ(header_text(h, "X-Missing"), std::nullopt);

  // The total is what follows the last slash, so a/b/9 gives 9, and a value with no slash is read
  // whole, as with 77. Spaces around the number and a plus sign are tolerated; an asterisk, a
  // negative number or trailing letters leave the total unknown.
  const struct {
    const char* range;
    std::optional<int64_t> total;
  } totals[] = {
      {"bytes 0-0/1048576", 1048576},
      {"bytes 0-0/*", std::nullopt},
      {"bytes 0-0/ 12 ", 12},
      {"77", 77},
      {"bytes 0-0/+5", 5},
      {"bytes 0-0/-7", std::nullopt},
      {"bytes 0-0/1x", std::nullopt},
      {"a/b/9", 9},
  };
  for (const auto& t : totals) {
    HttpHeaders r;
    r.add("Content-Range", t.range);
    EXPECT_EQ(content_range_total(r), t.total) << t.range;
  }
}

// An option that is unset and one that is an empty string both add no header. A login is
// different: an empty user without a password still sends Authorization, since Basic encodes user,
// colon, password and the colon alone remains. Line breaks and NUL bytes are removed and the rest
// is joined, so text after a CRLF stays inside the same Referer value and cannot become a header
// of its own.
TEST(ApplyRequestOptions, HeadersInOrderAndNoLineBreaks) {
  const struct {
    RequestOptions options;
    std::vector<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {{}, {}},
      {{"", "", "", std::nullopt}, {}},
      {{"https://ref.example/", "Agent/1", "a=1; b=2", BasicLogin{"user", "pa:ss"}},
       {{"Referer", "https://ref.example/"},
        {"User-Agent", "Agent/1"},
        {"Cookie", "a=1; b=2"},
        {"Authorization", "Basic dXNlcjpwYTpzcw=="}}},
      {{std::nullopt, std::nullopt, std::nullopt, BasicLogin{"", std::nullopt}},
       {{"Authorization", "Basic Og=="}}},
      {{std::nullopt, std::nullopt, std::nullopt, BasicLogin{"u", std::nullopt}},
       {{"Authorization", "Basic dTo="}}},
      {{"https://r.example/\r\nX-Evil: 1", "A\nB", std::string("c=1\0; d=2", 9), std::nullopt},
       {{"Referer", "https://r.example/X-Evil: 1"}, {"User-Agent", "AB"}, {"Cookie", "c=1; d=2"}}},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    apply_request_options(req, c.options);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& h : req.headers) {
      got.emplace_back(h.name, h.value);
      // Authorization is the one header marked sensitive; Cookie is expected without the mark.
      EXPECT_EQ(h.sensitive, h.name == "Authorization");
    }
    // Comparing whole vectors checks the order and the absence of extra headers as well as the
    // values.
    EXPECT_EQ(got, c.expected);
  }
  EXPECT_TRUE(is_safe_header_value("Mozilla/5.0 (X11)"));
  EXPECT_FALSE(is_safe_header_value("a\rb"));
  // The explicit length 3 keeps the NUL and the b; built from the literal alone, the string would
  // end after the a.
  EXPECT_FALSE(is_safe_header_value(std::string("a\0b", 3)));
}

// Rows are aggregate-initialised in field order, so a short row relies on the defaults below. When
// error is set, the fields after it are not compared.
struct ProbeCase {
  // Serves both as the first path segment on the server and as the trace label, so it must be
  // unique in the table.
  const char* name;
  int status;
  std::vector<std::string> lines;
  // Expected outcome: an error, or the fields of ProbeInfo.
  std::optional<AppError> error;
  // Empty means the size is unknown, which is still a successful probe.
  std::optional<int64_t> size = std::nullopt;
  // The table expects true for a 206 and false for a 200, even when the 200 carries Accept-Ranges:
  // bytes.
  bool resumable = false;
  // A Content-Type holding nothing but parameters gives an empty string, which is distinct from no
  // value for a missing header.
  std::optional<std::string> type = std::nullopt;
  // The default is the last path segment that the loop requests; a usable Content-Disposition name
  // replaces it.
  std::string file_name = "file.bin";
};

// For a 206 the size comes from the Content-Range total, because Content-Length then counts just
// the part sent: "ranged" has length 1 and size 1048576, and without a Content-Range the size is
// unknown, not 1. For a 200, Content-Length is the size. Unparsable or negative numbers mean
// unknown, while a number above 9007199254740991 fails the probe.
TEST(ProbeUrl, JudgesTheAnswer) {
  const std::vector<ProbeCase> cases = {
      {"ranged", 206, {"Content-Range: bytes 0-0/1048576", "Content-Length: 1"}, {}, 1048576, true},
      {"ranged-unknown-total", 206, {"Content-Range: bytes 0-0/*"}, {}, std::nullopt, true},
      {"ranged-no-range-header", 206, {"Content-Length: 1"}, {}, std::nullopt, true},
      {"whole", 200, {"Content-Length: 5000", "Accept-Ranges: bytes"}, {}, 5000, false},
      {"length-not-a-number", 200, {"Content-Length: lots"}, {}, std::nullopt, false},
      {"negative-length", 200, {"Content-Length: -5"}, {}, std::nullopt, false},
      {"negative-total", 206, {"Content-Range: bytes 0-0/-9"}, {}, std::nullopt, true},
      {"typed",
       200,
       {"Content-Type: Text/HTML; charset=utf-8"},
       {},
       std::nullopt,
       false,
       "Text/HTML"},
      {"type-only-params", 200, {"Content-Type: ; charset=x"}, {}, std::nullopt, false, ""},
      {"pdf-without-ext",
       200,
       {"Content-Type: application/pdf"},
       {},
       std::nullopt,
       false,
       "application/pdf",
       "file.bin"},
      {"disposition",
       200,
       {"Content-Disposition: attachment; filename=\"real.iso\""},
       {},
       std::nullopt,
       false,
       std::nullopt,
       "real.iso"},
      {"disposition-raw-utf8",
       200,
       {"Content-Disposition: attachment; filename=\"caf\xc3\xa9\""},
       {},
       std::nullopt,
       false,
       std::nullopt,
       "file.bin"},
      // The window gets sizes as JSON numbers, exact up to 2^53 - 1.
      {"largest-exact",
       206,
       {"Content-Range: bytes 0-0/9007199254740991"},
       {},
       9007199254740991,
       true},
      {"past-exact",
       206,
       {"Content-Range: bytes 0-0/9007199254740992"},
       AppError::network_sentence("The server gave a size of 9007199254740992 bytes for this "
                                  "file, which can't be right.")},
      {"largest-int64",
       200,
       {"Content-Length: 9223372036854775807"},
       AppError::network_sentence("The server gave a size of 9223372036854775807 bytes for this "
                                  "file, which can't be right.")},
      {"gone", 410, {}, AppError::needs_refresh(410)},
      {"unauthorized", 401, {}, AppError::needs_refresh(401)},
      {"forbidden", 403, {}, AppError::needs_refresh(403)},
      {"not-satisfiable", 416, {}, AppError::http(416)},
      {"missing", 404, {}, AppError::http(404)},
      {"broken", 503, {}, AppError::http(503)},
      {"not-modified", 304, {}, AppError::http(304)},
  };
  HttpServer server;
  for (const auto& c : cases)
    answer(server, fmt::format("/{}/file.bin", c.name), c.status, c.lines);
  // A broken Content-Length behind a redirect on a kept-alive connection.
  server.redirect("/hop/file.bin", "/length-not-a-number/file.bin");
  const HttpClient client = direct_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = probe_url(client, server.url(fmt::format("/{}/file.bin", c.name)), {});
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
      // A failed probe has no ProbeInfo to compare, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size, c.size);
    EXPECT_EQ(r->resumable, c.resumable);
    EXPECT_EQ(r->content_type, c.type);
    EXPECT_EQ(r->file_name, c.file_name);
  }
  // The redirect ends at the answer whose Content-Length is "lots", so success with an unknown
  // size is expected here too.
  auto behind = probe_url(client, server.url("/hop/file.bin"), {});
  ASSERT_TRUE(behind) << behind.error().message();
  EXPECT_EQ(behind->size, std::nullopt);
  // Covers the redirect hop as well as the direct probes: the one-byte range goes out on each
  // request.
  for (const auto& seen : server.requests()) EXPECT_EQ(seen.header("Range"), "bytes=0-0");
}

// The file name is taken from the final link, not from /short, with %20 decoded and the query left
// out. The ETag keeps its W/ prefix and quotes, and the date stays as text.
TEST(ProbeUrl, FollowsRedirectsAndKeepsValidatorsAsSent) {
  HttpServer server;
  server.redirect("/short", "/files/Final%20Name.tar.gz?sig=1");
  answer(server, "/files/Final%20Name.tar.gz", 206,
         {"Content-Range: bytes 0-0/99", "ETag: W/\"abc\"",
          "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT", "Content-Type: application/gzip"});
  const HttpClient client = direct_client();

  RequestOptions options;
  options.user_agent = "";  // empty: the client's own agent applies
  options.basic_login = BasicLogin{"", std::nullopt};
  auto r = probe_url(client, "  " + server.url("/short") + " \n", options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->final_url, server.url("/files/Final%20Name.tar.gz?sig=1"));
  EXPECT_EQ(r->file_name, "Final Name.tar.gz");
  EXPECT_EQ(r->size, 99);
  EXPECT_EQ(r->etag, "W/\"abc\"");
  EXPECT_EQ(r->last_modified, "Tue, 01 Dec 2026 10:00:00 GMT");

  const auto first = server.requests_for("/short");
  // Guards the indexing of first[0] below and shows that the short link was asked once.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].header("User-Agent"), "OVIK/0.1.0");
  EXPECT_EQ(first[0].header("Authorization"), "Basic Og==");
}

// The ftp link points at the server's own port, so an attempt to connect would show up in the
// connection count.
TEST(ProbeUrl, RefusesNonWebLinksBeforeSending) {
  HttpServer server;
  const HttpClient client = direct_client();
  for (auto link : {fmt::format("ftp://127.0.0.1:{}/f", server.port()), std::string("word")}) {
    auto r = probe_url(client, link, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::invalid_url());
  }
  EXPECT_EQ(server.connections_accepted(), 0u);
}

// The same schemes that give invalid_url when passed in directly count as a network failure when a
// server redirects to them. The message names the scheme in lower case, so FILE: appears as "file:
// link".
TEST(ProbeUrl, ARedirectToALinkNotFetchedIsANetworkFailureNamingItsScheme) {
  HttpServer server;
  const HttpClient client = direct_client();
  const struct {
    const char* location;
    const char* named;
  } cases[] = {
      {"ftp://127.0.0.1/f.bin", "ftp: link"},
      {"FILE:///etc/passwd", "file: link"},
      {"mailto:someone@example.com", "mailto: link"},
  };
  for (const auto& c : cases) {
    server.redirect("/away", c.location);
    auto r = probe_url(client, server.url("/away"), {});
    ASSERT_FALSE(r) << c.location;
    EXPECT_EQ(r.error().kind(), AppError::Kind::Network) << c.location;
    EXPECT_NE(r.error().message().find(c.named), std::string::npos) << r.error().message();
  }
}

TEST(ProbeUrl, NeverWaitsForTheBody) {
  HttpServer server;
  // A whole-file answer whose body never comes: the probe is done with the head.
  server.handle("/big.iso", [](const SeenRequest&, Responder& out) {
    out.send_head(200, {"Content-Length: 1000000000"});
    out.stall(30s);
  });
  // The limits add up to 20 s, less than the handler's 30 s stall, so a probe that waited for the
  // body would run into its deadline and fail.
  const HttpClient client = direct_client(HttpLimits{15s, 5s});
  auto r = probe_url(client, server.url("/big.iso"), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size, 1000000000);
  server.release_stalls();
}

// One deadline holds the whole probe: a chain of redirects, each answered well inside the read
// limit, ends once the connect and read limits together have passed, on the client's clock.
TEST(ProbeUrl, ARedirectChainEndsAtTheProbesDeadline) {
  HttpServer server;
  const auto start = std::chrono::steady_clock::now();
  // Stands in for time passing: the client's clock moves only when a handler adds to it, so the
  // test needs no real waiting.
  std::atomic<int64_t> elapsed_s{0};
  std::atomic<int> looks{0};  // how often the client has read its clock
  HttpLimits limits{15s, 5s};
  limits.now = [&] {
    ++looks;
    return start + std::chrono::seconds(elapsed_s.load());
  };
  // Six hops of 4 s make 24 s against a deadline of 20 s. The clock reads 4, 8, 12, 16 and then 20
  // at /r4, so the chain should end before the 200 at /r6.
  for (int i = 0; i < 6; ++i)
    server.handle(fmt::format("/r{}", i), [&, i](const SeenRequest&, Responder& out) {
      // Each hop takes 4 s of the 5 s it may: its first line wakes the client, and the rest
      // comes once the client has read its clock past those 4 s.
      elapsed_s += 4;
      // Read after the clock has moved on, so a later look is certain to see the added 4 s.
      const int seen = looks.load();
      if (!out.send("HTTP/1.1 302 Found\r\n")) return;
      test::wait_until([&] { return looks.load() > seen; });
      out.send(fmt::format("Location: /r{}\r\nContent-Length: 0\r\n\r\n", i + 1));
    });
  answer(server, "/r6", 200, {"Content-Length: 10"});
  auto r = probe_url(direct_client(limits), server.url("/r0"), {});
  ASSERT_FALSE(r) << "the chain took " << elapsed_s << " s of a 20 s deadline";
  EXPECT_NE(r.error().message().find("The server took too long to answer."), std::string::npos)
      << r.error().message();
}

// libcurl refuses a header line over 100 KB with its out-of-memory code; the person hears
// that the answer was too large.
TEST(ProbeUrl, AnOverLongHeaderLineIsAnAnswerTooLarge) {
  HttpServer server;
  // 120 * 1024 is 122880 bytes, which puts this single line past the limit.
  answer(server, "/big-head", 200, {"X-Padding: " + std::string(120 * 1024, 'a')});
  auto r = probe_url(direct_client(), server.url("/big-head"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Network);
  EXPECT_EQ(r.error().message(),
            "The server's answer was too large to read: one of its header lines is over 100 KB.");
}

// A small body sent slowly holds the probe no more than a large one: the server sends it only
// after a pause (its stall, released once the probe has returned), and the probe has long
// returned by then. A probe that waited for it would come back only after the pause, with the
// body sent.
TEST(ProbeUrl, NeverWaitsForASmallBodyEither) {
  HttpServer server;
  // Written by the handler and read by the test while the handler may still be running, hence
  // atomic.
  std::atomic<bool> body_sent{false};
  server.handle("/small.bin", [&](const SeenRequest&, Responder& out) {
    out.send_head(200, {"Content-Length: 20"});
    out.stall(3s);
    body_sent = true;
    for (int i = 0; i < 20 && out.send("x"); ++i) {
    }
  });
  // A 60 s read limit keeps the deadline far beyond the 3 s pause, so a timeout cannot be what
  // brings the probe back early.
  const HttpClient client = direct_client(HttpLimits{15s, 60s});
  auto r = probe_url(client, server.url("/small.bin"), {});
  // Must come before release_stalls, which lets the handler go on and set the flag.
  EXPECT_FALSE(body_sent);
  server.release_stalls();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size, 20);
}

}  // namespace
}  // namespace ovik
