/*
 * Exercises the JSON readers on three points: the nesting bound of 256 levels, the wording and
 * position of faults, and keys given twice. `parse_json_bounded` and `parse_json_with_duplicates`
 * build values, which are compared with what the library itself parses. `read_json_list` builds
 * none: it calls a visitor for each record and member, and `ListLog` turns those calls into
 * strings, so the tests also see what was delivered before a fault.
 */
#include "core/json_reader.hpp"

#include <gtest/gtest.h>

namespace ovik {
namespace {

// Repeats `open`, then writes `inner` once, then repeats `close`, so the text gains `depth` levels
// when `open` holds one bracket. With an empty `inner` the innermost array is empty but still
// counts as a level.
std::string nested(size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonReader, RefusesTheFirstLevelBelowTheBoundWhereverItIs) {
  // The expected column is that of the bracket that opens level 257. In the mixed case 100 arrays
  // take 100 columns, 100 objects of five characters take 500, and the 57th inner array lands on
  // 657. In the last case the 35-character prefix opens two levels, 254 objects take 1270 columns
  // up to the bound, and the next brace stands at 1306.
  const struct {
    const char* what;
    std::string text;
    std::optional<std::string> fault;  // nothing: read
  } cases[] = {
      {"arrays at the bound", nested(256, "[", "1", "]"), std::nullopt},
      {"objects at the bound", nested(256, R"({"a":)", "null", "}"), std::nullopt},
      {"one array more", nested(257, "[", "", "]"),
       "nested deeper than 256 levels at line 1, column 257"},
      {"objects and arrays mixed",
       nested(100, "[", nested(100, R"({"k":)", nested(57, "[", "", "]"), "}"), "]"),
       "nested deeper than 256 levels at line 1, column 657"},
      // Brackets inside strings are text, an escaped quote does not end the string, and the
      // position counts lines.
      {"brackets in strings", "[\"[[[[\\\"{{{{\",\n" + nested(255, "[", "", "]") + "]",
       std::nullopt},
      {"the fault on a later line", "[\"[[\",\n " + nested(256, "[", "", "]") + "]",
       "nested deeper than 256 levels at line 2, column 257"},
      {"far too deep", nested(200000, "[", "", "]"),
       "nested deeper than 256 levels at line 1, column 257"},
      {"far too deep, never closed", std::string(200000, '['),
       "nested deeper than 256 levels at line 1, column 257"},
      {"far too deep, as objects",
       R"({"from":"d","m":{"t":"hello","pub":)" + nested(200000, R"({"a":)", "1", "}") + "}}",
       "nested deeper than 256 levels at line 1, column 1306"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parse_json_bounded(c.text);
    // `dump()` prints without white space, so the size check below holds only while the readable
    // cases have no white space other than newlines. A new case with spaces or tabs between tokens
    // would fail it although it was read correctly.
    if (!c.fault) {
      ASSERT_TRUE(got) << got.error().text;
      // What comes out can be printed and copied (both recurse per level).
      EXPECT_EQ(nlohmann::json(*got).dump().size(),
                c.text.size() - std::count(c.text.begin(), c.text.end(), '\n'));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().too_deep);
    EXPECT_EQ(got.error().text, *c.fault);
  }
}

TEST(JsonReader, ReadsLikeTheLibraryAndSaysWhatIsWrong) {
  const struct {
    std::string text;
    // When the text ends too early, the column is one past its last character: the six characters
    // of `{"a":1` give column 7, and empty text gives column 1.
    std::optional<std::string> fault_start;  // nothing: read, equal to the library's value
  } cases[] = {
      {" {\"b\":[1,2.5,\"x\",null,true],\"a\":{}}\r\n", std::nullopt},
      {"\"only a string\"", std::nullopt},
      {"", "parse error at line 1, column 1: syntax error while parsing value"},
      {"{\"a\":1} x", "parse error at line 1, column 9: syntax error while parsing value"},
      {"[1,]", "parse error at line 1, column 4: syntax error while parsing value"},
      {"{\"a\":1", "parse error at line 1, column 7: syntax error while parsing object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_json_bounded(c.text);
    if (!c.fault_start) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, nlohmann::json::parse(c.text));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().too_deep);
    // Only the start is compared, because the rest of the message is the library's own wording.
    EXPECT_TRUE(got.error().text.starts_with(*c.fault_start)) << got.error().text;
  }
  // Keys keep their order where the value type does.
  auto ordered = parse_json_bounded<nlohmann::ordered_json>(R"({"b":1,"a":2})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->dump(), R"({"b":1,"a":2})");
}

TEST(JsonReader, KeysGivenTwiceKeepTheLastValueAndAreNotedOrRefused) {
  const struct {
    std::string text;
    // Each repeat after the first adds an entry, so three `a` keys note `/a` twice. Array
    // positions are part of the path: in `[[1,{"k":1,...}]]` the object is element 1 of element 0,
    // hence `/0/1/k`.
    std::vector<std::string> noted;  // JSON pointers, in text order
  } cases[] = {
      {R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", {}},
      {R"({"a":1,"a":2})", {"/a"}},
      {R"({"a":1,"a":2,"a":3})", {"/a", "/a"}},
      {R"({"type":"x","links":[{"url":"u"},{"url":"v","url":"w"}]})", {"/links/1/url"}},
      {R"([[1,{"k":1,"k":{"k":2,"k":3}}]])", {"/0/1/k", "/0/1/k/k"}},
      // The pointer escapes "~" and "/"; a key's text decides, not how it was escaped.
      {R"({"x":{"a/b~c":1,"a\/b~c":2}})", {"/x/a~1b~0c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto noting = parse_json_with_duplicates(c.text);
    ASSERT_TRUE(noting) << noting.error().text;
    EXPECT_EQ(noting->value, nlohmann::json::parse(c.text));
    std::vector<std::string> noted;
    for (const auto& path : noting->duplicates) noted.push_back(json_pointer(path));
    EXPECT_EQ(noted, c.noted);

    auto refusing = parse_json_bounded(c.text, {.refuse_duplicate_keys = true});
    if (c.noted.empty()) {
      EXPECT_TRUE(refusing);
    } else {
      ASSERT_FALSE(refusing);
      // Refusing stops at the first repeat in the text, so the error names the same path that
      // noting puts first.
      EXPECT_EQ(refusing.error().text, "key given twice at " + c.noted.front());
    }
    // Kept, as the library keeps them, when nobody asks.
    EXPECT_TRUE(parse_json_bounded(c.text));
  }
  // The last value stands in the first one's place.
  auto ordered = parse_json_with_duplicates<nlohmann::ordered_json>(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->value.dump(), R"({"b":3,"a":2})");
}

// Notes what the list reader hands over, one line per record.
struct ListLog {
  std::vector<std::string> records;
  void record_begin() { records.emplace_back(); }
  // Needs an open record: `records.back()` is undefined on an empty vector, so `record_begin` has
  // to come first.
  void member(std::string_view key, JsonScalar& v) {
    std::string& r = records.back();
    if (!r.empty()) r += ' ';
    r += std::string(key) + "=";
    switch (v.kind) {
      case JsonScalar::Kind::Null:
        r += "null";
        break;
      case JsonScalar::Kind::Boolean:
        r += v.boolean ? "true" : "false";
        break;
      case JsonScalar::Kind::Integer:
        // The letter keeps the number kinds apart in the log: -1 is logged as `i-1`, but a plain 1
        // arrives as Unsigned and is logged as `u1`.
        r += "i" + std::to_string(v.integer);
        break;
      case JsonScalar::Kind::Unsigned:
        r += "u" + std::to_string(v.unsigned_integer);
        break;
      case JsonScalar::Kind::Float:
        // Printed by the library because `std::to_string` would pad 1.5 to 1.500000.
        r += "f" + nlohmann::json(v.floating).dump();
        break;
      case JsonScalar::Kind::String:
        r += std::move(*v.string);  // the visitor may take the text
        break;
      case JsonScalar::Kind::Container:
        r += "{}";
        break;
    }
  }
  // The semicolon marks a record that was closed. An empty object therefore logs `;`, while a
  // record cut off by a fault has none.
  void record_end() { records.back() += ";"; }
};

TEST(JsonReader, AListIsHandedOverRecordByRecordAndMemberByMember) {
  const struct {
    std::string text;
    std::vector<std::string> records;
    std::optional<std::string> fault;  // nothing: read whole
    bool too_deep = false;
  } cases[] = {
      {R"([{"a":"x","b":-1,"c":18446744073709551615,"d":1.5,"e":true,"f":null}])",
       {"a=x b=i-1 c=u18446744073709551615 d=f1.5 e=true f=null;"},
       std::nullopt,
       false},
      // Containers as members are only named; elements that are no records are skipped; a key
      // given twice comes twice.
      {R"([1,"s",[{"in":"array"}],{"a":[1,{"b":2}],"o":{"p":1},"k":1,"k":2},null,{}])",
       {"a={} o={} k=u1 k=u2;", ";"},
       std::nullopt,
       false},
      {"  []  ", {}, std::nullopt, false},
      {R"({"a":1})", {}, "not a list", false},
      {R"("text")", {}, "not a list", false},
      {"", {}, "parse error at line 1, column 1", false},
      // What came before a fault was handed over.
      {R"([{"a":1},{"b":)", {"a=u1;", ""}, "parse error at line 1, column 15", false},
      // The list and the record are two of the levels.
      {"[{\"a\":" + nested(254, "[", "", "]") + "}]", {"a={};"}, std::nullopt, false},
      {"[{\"a\":" + nested(300000, "[", "", "]") + "}]",
       {"a={}"},
       "nested deeper than 256 levels at line 1, column 261",
       true},
  };
  for (const auto& c : cases) {
    // Some texts run to hundreds of thousands of characters, so the trace shows only the start.
    SCOPED_TRACE(c.text.substr(0, 80));
    ListLog log;
    auto read = read_json_list(c.text, log);
    // Compared before the result is looked at, so failing reads are covered too. In the deepest
    // case `a={}` is logged although the read fails: the container is reported before its contents
    // have been read through.
    EXPECT_EQ(log.records, c.records);
    if (!c.fault) {
      EXPECT_TRUE(read) << read.error().text;
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().text.starts_with(*c.fault)) << read.error().text;
    EXPECT_EQ(read.error().too_deep, c.too_deep);
  }
}

}  // namespace
}  // namespace ovik
