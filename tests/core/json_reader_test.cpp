#include "core/json_reader.hpp"

#include <gtest/gtest.h>

namespace ovik {
namespace {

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
    EXPECT_TRUE(got.error().text.starts_with(*c.fault_start)) << got.error().text;
  }
  // Keys keep their order where the value type does.
  auto ordered = parse_json_bounded<nlohmann::ordered_json>(R"({"b":1,"a":2})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->dump(), R"({"b":1,"a":2})");
}

}  // namespace
}  // namespace ovik
