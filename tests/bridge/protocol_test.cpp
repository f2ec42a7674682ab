/*
 * Pins the line protocol spoken over the pipe, from raw bytes to typed requests and back to reply
 * text. The buffer tests cut a byte stream into lines under a length limit, the decoder tests turn
 * one such line into a request or a fault description, and the encoder tests compare exact reply
 * strings. Each stage is tested by itself, with no socket. Descriptions are matched by a fragment,
 * so their wording can change around the named field, whereas replies must match to the byte.
 */
#include "bridge/protocol.hpp"

#include <gtest/gtest.h>

namespace ovik::bridge {
namespace {

// Relies on the order of the alternatives in Request: the index picks the name. A new or moved
// alternative needs the same change here, or the wrong name is read, or one past the end.
const char* type_name(const Request& r) {
  static const char* names[] = {"hello", "ping", "catch_download", "add_links", "account_cookies"};
  return names[r.index()];
}

TEST(PipeProtocol, DecodesTheFiveRequestsAndNamesEachFault) {
  // Exactly one of type and fault is set in each row; a null type sends the row to the failure
  // branch.
  struct Case {
    const char* line;
    const char* type;   // decoded request, or null
    const char* fault;  // a part of the description, when it must fail
  };
  // Sizes must be JSON integers: -1 passes, 100.0 is refused although it is whole, and
  // 9223372036854775808 is one more than a signed 64-bit integer holds. A repeated key is a fault
  // only where the protocol knows the field, so "x" may appear twice, and so may "url" inside an
  // unknown member of a link. Field names are case-sensitive, and faults within links carry the
  // index counted from 0.
  const Case cases[] = {
      {R"({"type":"ping","extra":[1,2]})", "ping", nullptr},
      {R"(  {"version":null,"type":"hello"}  )", "hello", nullptr},
      {R"({"type":"hello"})", "hello", nullptr},
      {R"({"type":"hello","version":3})", nullptr, "field `version`"},
      {R"({"type":"catch_download","url":"http://a/b","size":-1})", "catch_download", nullptr},
      {R"({"type":"catch_download","url":"http://a/b","size":100.0})", nullptr, "field `size`"},
      {R"({"type":"catch_download","url":"http://a/b","size":9223372036854775808})", nullptr,
       "too large"},
      {R"({"type":"catch_download","URL":"http://a/b"})", nullptr, "missing field `url`"},
      {R"({"type":"catch_download","url":"http://a/b","url":"http://c/d"})", nullptr,
       "duplicate field `url`"},
      {R"({"type":"ping","type":"ping"})", nullptr, "duplicate field `type`"},
      {R"({"type":"ping","x":1,"x":2})", "ping", nullptr},
      {R"({"type":"add_links","links":[]})", "add_links", nullptr},
      {R"({"type":"add_links","links":[{"url":"http://a/1"},{"url":"x","url":"y"}]})", nullptr,
       "duplicate field `url` in links[1]"},
      {R"({"type":"add_links","links":[{"url":"http://a/1","x":[{"url":1,"url":2}]}]})",
       "add_links", nullptr},
      {R"({"type":"add_links","links":[{"text":"t"}]})", nullptr,
       "missing field `url` in links[0]"},
      {R"({"type":"add_links","links":{}})", nullptr, "field `links`"},
      {R"({"type":"account_cookies","url":"https://a/","cookies":null})", "account_cookies",
       nullptr},
      {R"({"type":"account_cookies","url":"https://a/"})", nullptr, "missing field `cookies`"},
      {R"({"type":"nope"})", nullptr, "unknown request type `nope`"},
      {R"({"type":7})", nullptr, "field `type`"},
      {R"({"url":"http://a/"})", nullptr, "missing field `type`"},
      {R"("ping")", nullptr, "expected a request object"},
      {R"([{"type":"ping"}])", nullptr, "expected a request object"},
      {"", nullptr, "parse error"},
      {"   ", nullptr, "parse error"},
      {R"({"type":"ping"} x)", nullptr, "parse error"},
      // Header text from the browser that could split a request is refused at the edge.
      {"{\"type\":\"catch_download\",\"url\":\"http://a/\",\"referrer\":\"http://p/\\r\\nX: 1\"}",
       nullptr, "field `referrer`"},
      {"{\"type\":\"catch_download\",\"url\":\"http://a/\",\"cookies\":\"a=1\\nb\"}", nullptr,
       "field `cookies`"},
      {"{\"type\":\"add_links\",\"links\":[],\"userAgent\":\"UA\\u0000\"}", nullptr,
       "field `userAgent`"},
      {"{\"type\":\"add_links\",\"links\":[{\"url\":\"http://a/\",\"cookies\":\"c\\r\"}]}", nullptr,
       "field `cookies` in links[0]"},
      {"{\"type\":\"account_cookies\",\"url\":\"http://a/\",\"cookies\":[],\"userAgent\":\"\\n\"}",
       nullptr, "field `userAgent`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = decode_request(c.line);
    if (c.type) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_STREQ(type_name(*r), c.type);
    } else {
      ASSERT_FALSE(r);
      // Looks for the fragment anywhere in the description; on a mismatch the whole description is
      // printed.
      EXPECT_NE(r.error().find(c.fault), std::string::npos) << r.error();
    }
  }
}

TEST(PipeProtocol, CatchFieldsAreKeptAsSent) {
  // The line breaks inside this raw string lie between members, where JSON allows white space. The
  // spaces around the url are part of the value and must survive, as decoding does not trim.
  auto r = decode_request(
      R"({"type":"catch_download","url":" http://a/f.zip ","finalUrl":"http://b/f.zip","referrer":"http://p/",
          "pageUrl":"http://p/page","fileName":"f.zip","mime":"application/zip","size":5000,
          "cookies":"s=1","userAgent":"UA/1"})");
  ASSERT_TRUE(r) << r.error();
  const auto& m = std::get<CatchMsg>(*r);
  EXPECT_EQ(m.url, " http://a/f.zip ");
  EXPECT_EQ(m.final_url, "http://b/f.zip");
  EXPECT_EQ(m.referrer, "http://p/");
  EXPECT_EQ(m.page_url, "http://p/page");
  EXPECT_EQ(m.file_name, "f.zip");
  EXPECT_EQ(m.mime, "application/zip");
  EXPECT_EQ(m.size, 5000);
  EXPECT_EQ(m.cookies, "s=1");
  EXPECT_EQ(m.user_agent, "UA/1");
}

// Fields left unset are omitted, while an empty list that was set is written as []. Setting keys
// to true writes a fixed object, not the boolean.
TEST(PipeProtocol, RepliesAreCompactWithSortedKeys) {
  PipeReply hello = PipeReply::success();
  hello.app_version = "0.1.0";
  hello.file_types = std::vector<std::string>{"7z", "zip"};
  hello.site_exceptions = std::vector<std::string>{};
  hello.keys = true;
  EXPECT_EQ(
      encode_reply(hello),
      R"({"appVersion":"0.1.0","fileTypes":["7z","zip"],"keys":{"force":"ctrl","skip":"alt"},"ok":true,"siteExceptions":[]})");
  PipeReply caught = PipeReply::success();
  caught.accepted = true;
  caught.catch_id = "id";
  EXPECT_EQ(encode_reply(caught), R"({"accepted":true,"catchId":"id","ok":true})");
  EXPECT_EQ(bad_request_reply("missing field `url`"),
            R"({"error":"bad request: missing field `url`","ok":false})");
}

// An empty string means an empty line was read, while nullopt means no complete line is there yet,
// so a reading loop must not treat the two alike.
TEST(LineBuffer, SplitsLinesAcrossReadsAndDropsTheLineEnd) {
  LineBuffer b(64);
  // Holds one line ended by CR LF, one empty line and the start of a third, which the next append
  // completes.
  b.append("{\"a\":1}\r\n\n{\"b\"");
  EXPECT_EQ(b.next_line(), "{\"a\":1}");
  EXPECT_EQ(b.next_line(), "");
  EXPECT_EQ(b.next_line(), std::nullopt);
  b.append(":2}\n{\"c\":3}");
  EXPECT_EQ(b.next_line(), "{\"b\":2}");
  EXPECT_EQ(b.next_line(), std::nullopt);
  // The last line has no line feed, so next_line holds it back and only finish hands it out.
  EXPECT_EQ(b.finish(), "{\"c\":3}");
  EXPECT_FALSE(b.overflowed());
}

TEST(LineBuffer, ALineOverTheLimitIsAFaultWithOrWithoutItsLineFeed) {
  // The limit counts the text without its line feed: 8 characters plus the feed still fit into 8.
  LineBuffer exact(8);
  exact.append("12345678\n");
  EXPECT_EQ(exact.next_line(), "12345678");

  LineBuffer open_ended(8);
  open_ended.append("12345");
  EXPECT_EQ(open_ended.next_line(), std::nullopt);
  // 5 + 4 makes 9 characters, one over the limit, so the overflow shows without waiting for a line
  // feed that may not come.
  open_ended.append("6789");  // still no line feed, already too long
  EXPECT_EQ(open_ended.next_line(), std::nullopt);
  EXPECT_TRUE(open_ended.overflowed());
  // Ending the line late does not bring it back: once over the limit, the buffer gives out no part
  // of it.
  open_ended.append("\n");
  EXPECT_EQ(open_ended.next_line(), std::nullopt);

  LineBuffer ended(8);
  // Here the whole overlong line arrives at once with a short one behind it; the first call must
  // report the overflow and not skip ahead to "ok".
  ended.append("123456789\nok\n");
  EXPECT_EQ(ended.next_line(), std::nullopt);
  EXPECT_TRUE(ended.overflowed());
  // The largest line a host can forward fits.
  EXPECT_GT(kMaxRequestLine, size_t{1024 * 1024});
}

}  // namespace
}  // namespace ovik::bridge
