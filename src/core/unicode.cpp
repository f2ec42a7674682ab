// Unicode helpers: the decoding is our own (it is on the hot path of link extraction); case
// mapping comes from ICU.
#include "core/unicode.hpp"

#include <unicode/casemap.h>
#include <unicode/utypes.h>

namespace ovik {

namespace {

// Length of the well-formed sequence starting at s[pos], or 0 with `bad` set to the length of
// its maximal subpart (at least 1).
size_t sequence_length(std::string_view s, size_t pos, size_t& bad) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  // Even a byte that can start nothing counts as one, so a caller that adds `bad` moves forward.
  bad = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  // Only the second byte has a narrowed range: E0 and F0 raise the floor to shut out overlong
  // forms, ED lowers the ceiling to shut out surrogates, and F4 lowers it to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // 80 to BF only continue a sequence, C0 and C1 could only start overlong forms, and F5 and up
    // would pass U+10FFFF.
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return 0;
    auto b = static_cast<unsigned char>(s[pos + i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    // Each accepted byte extends the subpart: E2 82 41 fails at 41 with `bad` at 2, and 41 is then
    // decoded afresh.
    bad = i + 1;
  }
  return need + 1;
}

}  // namespace

char32_t next_scalar(std::string_view s, size_t& pos) {
  size_t bad;
  size_t len = sequence_length(s, pos, bad);
  if (len == 0) {
    pos += bad;
    return 0xFFFD;
  }
  auto b0 = static_cast<unsigned char>(s[pos]);
  // The lead byte sheds its length bits and each continuation byte adds six more: E2 82 AC gives
  // 0x2, then 0x82, then 0x20AC.
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  pos += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  size_t bad;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = sequence_length(s, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  // A replaced byte grows from one to three, so this is only a first guess and the string may
  // still grow past it.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) append_utf8(out, next_scalar(s, i));
  return out;
}

size_t count_scalars(std::string_view s) {
  size_t n = 0;
  // `n` rises once per round while the body moves `i` over one scalar or one maximal subpart, the
  // same steps utf8_lossy takes.
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      next_scalar(s, i);
    }
  }
  return n;
}

bool is_unicode_space(char32_t c) {
  // The White_Space property is a short, stable list; checking it here keeps trimming off ICU.
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    // Decoding moves a copy, so `begin` stays on the first byte of a scalar that is not a space.
    size_t next = begin;
    if (!is_unicode_space(next_scalar(s, next))) break;
    begin = next;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last scalar (at most four bytes).
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    size_t pos = start;
    char32_t c = next_scalar(s, pos);
    // The scalar must end exactly at `end`. In "a", space, 80 the walk back lands on the space,
    // and without this check the stray 80 would be cut away with it.
    if (pos != end || !is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string unicode_lower(std::string_view s) {
  bool ascii = true;
  for (char ch : s) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  std::string in = ascii ? std::string(s) : utf8_lossy(s);
  if (ascii) {
    for (char& ch : in)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return in;
  }
  std::string out(in.size() + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n =
      icu::CaseMap::utf8ToLower("", 0, in.data(), static_cast<int32_t>(in.size()), out.data(),
                                static_cast<int32_t>(out.size()), nullptr, status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // Lower case can grow a text (İ takes three bytes where it took two).
    out.assign(static_cast<size_t>(n) + 1, '\0');
    // ICU returns at once when the status passed in already holds a failure, so it is reset before
    // the retry.
    status = U_ZERO_ERROR;
    n = icu::CaseMap::utf8ToLower("", 0, in.data(), static_cast<int32_t>(in.size()), out.data(),
                                  static_cast<int32_t>(out.size()), nullptr, status);
  }
  // On failure the case stays as it was, but ill-formed sequences have already been replaced.
  if (U_FAILURE(status)) return in;
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace ovik
