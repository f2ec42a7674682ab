#include <gtest/gtest.h>

#include "core/unicode.hpp"

TEST(Unicode, LossyDecodingReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // truncated three-byte sequence: one replacement
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xC0\xAF", r + r},                  // overlong form: each byte on its own
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ovik::utf8_lossy(c.in), c.out);
    EXPECT_EQ(ovik::is_valid_utf8(c.in), c.in == c.out);
    EXPECT_EQ(ovik::count_scalars(c.in), ovik::count_scalars(c.out));
  }
  EXPECT_EQ(ovik::count_scalars("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
}

TEST(Unicode, TrimsWhiteSpacePropertyOnly) {
  // NBSP, ideographic space, line separator and tab are White_Space; U+200B and U+FEFF are not.
  EXPECT_EQ(ovik::trim_unicode_space("\xC2\xA0\xE3\x80\x80 \tx y\xE2\x80\xA8\n"), "x y");
  EXPECT_EQ(ovik::trim_unicode_space("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
  EXPECT_EQ(ovik::trim_unicode_space(" \xC2\xA0 "), "");
  EXPECT_EQ(ovik::trim_unicode_space("x\xA0"), "x\xA0");  // a stray byte is not a space
}

TEST(Unicode, FullLowerCase) {
  EXPECT_EQ(ovik::unicode_lower("MOVIE.Part1"), "movie.part1");
  EXPECT_EQ(ovik::unicode_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  EXPECT_EQ(ovik::unicode_lower("\xC4\xB0"), "i\xCC\x87");                   // İ grows
  EXPECT_EQ(ovik::unicode_lower("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");  // ΣΑΣ
}
