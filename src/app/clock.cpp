/*
 * Reads the system's time format, decides from it between the 12- and 24-hour clock, and adds the
 * choice to a page's path.
 */
#include "app/clock.hpp"

#include <langinfo.h>
#include <locale.h>

namespace ovik::app {

bool writes_twelve_hour(std::string_view time_format) {
  for (size_t i = 0; i + 1 < time_format.size(); ++i) {
    if (time_format[i] != '%') continue;
    // Stepping past the character after '%' keeps "%%I" from being read as %I.
    const char c = time_format[++i];
    if (c == 'I' || c == 'l' || c == 'r' || c == 'p') return true;
  }
  return false;
}

std::string system_time_format() {
  // A locale object of its own: the process-wide locale is left as the toolkit set it.
  locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) loc = newlocale(LC_TIME_MASK, "C", nullptr);
  if (loc == static_cast<locale_t>(nullptr)) return "%H:%M:%S";
  // Copied into a string before freelocale, since the returned text may belong to the locale
  // object.
  std::string format = nl_langinfo_l(T_FMT, loc);
  freelocale(loc);
  return format;
}

std::string page_with_clock(std::string_view page, bool twelve_hour) {
  std::string out(page);
  out += page.find('?') == std::string_view::npos ? '?' : '&';
  out += twelve_hour ? "clock=12" : "clock=24";
  return out;
}

}  // namespace ovik::app
