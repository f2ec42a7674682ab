// The clock the pages write times of day in. The web view takes its locale from the character
// type setting, never from the time one, and under the C locale its own formatting and its
// time boxes disagree (12-hour and 24-hour); so the shell tells each page the 12- or 24-hour
// choice of the system's time locale, and the page writes every time in it.
#pragma once

#include <string>
#include <string_view>

namespace ovik::app {

// Whether a strftime-style time format (a locale's preferred time of day) uses the 12-hour
// clock: it writes %I, %l, %r or %p ("%%" is a literal percent sign).
bool writes_twelve_hour(std::string_view time_format);

// The preferred time format of the locale the environment picks for times (LC_ALL, LC_TIME,
// LANG); the C locale's when that locale is not installed, as every other program gets then.
std::string system_time_format();

// The page path with the clock appended as its last query field: "clock=12" or "clock=24".
std::string page_with_clock(std::string_view page, bool twelve_hour);

}  // namespace ovik::app
