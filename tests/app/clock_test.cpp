/*
 * Checks that a time format is recognised as twelve-hour, and that the page address carries the
 * choice.
 */
#include "app/clock.hpp"

#include <gtest/gtest.h>

namespace ovik::app {
namespace {

TEST(Clock, TwelveHourFormatsAreTheOnesWithAnHourOfTwelveOrAMorning) {
  for (const char* f : {"%r", "%I:%M:%S %p", "%l:%M %p", "%p %I.%M"})
    EXPECT_TRUE(writes_twelve_hour(f)) << f;
  // "%%I" is a literal percent sign followed by a letter, not an hour field.
  for (const char* f : {"%T", "%H:%M:%S", "%H.%M", "%%I:%M", "", "%"})
    EXPECT_FALSE(writes_twelve_hour(f)) << f;
}

TEST(Clock, TheClockIsTheLastFieldOfThePagesQuery) {
  // Joined with "?" when the address has no query yet, otherwise with "&".
  EXPECT_EQ(page_with_clock("index.html", false), "index.html?clock=24");
  EXPECT_EQ(page_with_clock("index.html?window=progress&id=7", true),
            "index.html?window=progress&id=7&clock=12");
}

}  // namespace
}  // namespace ovik::app
