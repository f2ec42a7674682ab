/*
 * Checks that new ids are lower-case version 7 UUIDs and that string comparison sorts them in the
 * order they were made. The public `new_id` is sampled in loops, while `IdGenerator` is fed fixed
 * times and random values to reach cases a real clock rarely gives.
 */
#include <gtest/gtest.h>

#include "core/ids.hpp"

static bool is_uuid_v7(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  // Position 14 holds the version digit; position 19 starts with the variant bits 10, which leaves
  // 8, 9, a or b.
  return s[14] == '7' && std::string("89ab").find(s[19]) != std::string::npos;
}

TEST(Ids, ShapeIsLowerCaseUuidV7) {
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(is_uuid_v7(ovik::new_id()));
}

TEST(Ids, StrictlyIncreasingWithinAProcess) {
  std::string prev = ovik::new_id();
  for (int i = 0; i < 20000; ++i) {
    std::string next = ovik::new_id();
    ASSERT_LT(prev, next);
    prev = next;
  }
}

TEST(Ids, SameMillisecondAndCounterOverflowStayOrdered) {
  ovik::detail::IdGenerator g;
  std::string a = g.next(1000, 5, 0xffffffff);
  std::string b = g.next(1000, 0, 0);  // same ms: counter + 1, random tail lower
  EXPECT_LT(a, b);
  // The first 13 characters are the 48-bit millisecond time: twelve hex digits and a dash.
  EXPECT_EQ(a.substr(0, 13), b.substr(0, 13));
  // Force the counter to its top: the next id borrows the next millisecond.
  g.counter = (uint64_t{1} << 42) - 1;
  std::string c = g.next(1000, 0, 0);
  EXPECT_LT(b, c);
  EXPECT_EQ(g.last_ms, 1001u);
  // A clock that went backwards keeps the ordering.
  std::string d = g.next(900, 0, 0);
  EXPECT_LT(c, d);
  EXPECT_EQ(c[14], '7');
}

TEST(Clock, BeforeEpochIsZero) {
  EXPECT_EQ(ovik::detail::epoch_ms_from_ns(-5'000'000'000), 0);
  EXPECT_EQ(ovik::detail::epoch_ms_from_ns(1'234'567'999), 1234);
  EXPECT_GT(ovik::now_ms(), 1'700'000'000'000);
}
