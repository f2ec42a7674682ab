// Unicode helpers over UTF-8 text: White_Space trimming, scalar counting, lossy decoding and full
// lower case. Pure functions, safe from any thread; they never fail and never allocate more than
// the result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ovik {

// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` decoded as UTF-8 with every ill-formed sequence replaced by U+FFFD, using the
// "maximal subpart" rule of the Unicode standard (the one the WHATWG Encoding standard uses).
// Returns the input unchanged when it is already valid.
std::string utf8_lossy(std::string_view s);

// Number of Unicode scalar values in `s`; each ill-formed sequence counts as one (as U+FFFD would).
size_t count_scalars(std::string_view s);

// True for code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// `s` without White_Space characters at either end. The result is a view into `s`.
std::string_view trim_unicode_space(std::string_view s);

// Full Unicode lower case (root locale, so "İ" becomes "i̇" and "ẞ" becomes "ß").
std::string unicode_lower(std::string_view s);

// One scalar decoded from `s` at `pos`; ill-formed input yields U+FFFD and advances past the
// maximal subpart. Advances `pos`. `pos` must be below s.size().
char32_t next_scalar(std::string_view s, size_t& pos);

// Appends the UTF-8 form of `c` (a scalar value) to `out`.
void append_utf8(std::string& out, char32_t c);

}  // namespace ovik
