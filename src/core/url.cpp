// The URL parser is the standard's state machine, run over bytes: every character that is not
// ASCII is percent-encoded in paths, queries, fragments and user info, so working on the UTF-8
// bytes gives the same result as working on code points. Host names are the exception and go
// through ICU's UTS-46 mapping as whole texts.
#include "core/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdlib>

#include "core/unicode.hpp"

namespace ovik {

namespace {

// Lies outside 0 to 255, so no input byte, not even NUL, can be taken for the end.
constexpr int kEof = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Needs a digit that is_hex accepts. Setting bit 0x20 folds upper case to lower: 'B' (0x42)
// becomes 'b' (0x62) and gives 11.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The standard's percent-encode sets, each a superset of the one before.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes outside 0x20 to 0x7E are in each set, so "é" (C3 A9) becomes "%C3%A9". '%' is in none, so
// escapes already in the input are kept and not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return false;
}

constexpr char kHexUpper[] = "0123456789ABCDEF";

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (in_set(c, set)) {
    out += '%';
    out += kHexUpper[c >> 4];
    out += kHexUpper[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

std::string encode(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

// '%' is absent because an opaque host may carry escapes; is_forbidden_domain adds it for names
// that have been decoded.
bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Runs after percent-decoding, so a '%' found here came from a broken escape or from an escaped
// one: "%2541" decodes to "%41" and is refused.
bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 ----

// One dotted part: decimal, "0x" hexadecimal or "0" octal. Values saturate above 2^32 so that
// overlong parts fail the range check instead of wrapping.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // A bare "0x" leaves no digits and counts as 0, and "0" alone stays decimal. "010" is octal 8,
  // while "08" fails.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char ch : s) {
    int d;
    if (radix == 16 && is_hex(ch)) {
      d = hex_value(ch);
    } else if (is_digit(ch) && ch - '0' < radix) {
      d = ch - '0';
    } else {
      return std::nullopt;
    }
    v = v * radix + d;
    // With this cap the next round forms at most 2^33 * 16 + 15, well within 64 bits.
    if (v > (uint64_t{1} << 33)) v = uint64_t{1} << 33;
  }
  return v;
}

// Gives at least one part, so callers may use back() without a check: "" gives one empty part, and
// "a." gives "a" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether parse_host must read a name as IPv4. Plain digits are enough even when they are
// no valid number, so "a.09" goes to parse_ipv4 and fails there instead of passing as a domain.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  // One trailing dot is ignored, as in parse_ipv4, so both look at the same last part.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  bool digits = !last.empty();
  for (char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::array<uint64_t, 4> n{};
  for (size_t i = 0; i < parts.size(); ++i) {
    auto v = parse_ipv4_number(parts[i]);
    if (!v) return std::nullopt;
    n[i] = *v;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (n[i] > 255) return std::nullopt;
  uint64_t last = n[parts.size() - 1];
  if (last >= (uint64_t{1} << (8 * (5 - parts.size())))) return std::nullopt;
  uint64_t ipv4 = last;
  // Earlier parts take the top bytes in order: "192.168.257" adds 192 << 24, 168 << 16 and 257,
  // which prints as 192.168.1.1.
  for (size_t i = 0; i + 1 < parts.size(); ++i) ipv4 += n[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
    if (i) out += '.';
  }
  return out;
}

// ---- IPv6 ----

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view s) {
  std::array<uint16_t, 8> a{};
  // `piece` is the next slot to fill. `compress` is the slot right after the "::", or -1 while
  // none has been seen.
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes a slot of its own, so it stands for at least one zero piece and cannot follow
    // eight written ones.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the length of both gaps open.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 0x10 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal are really the first decimal part, so go back and read
      // them again.
      p -= length;
      // The IPv4 tail fills two pieces, so at most six may come before it.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int d = at(p) - '0';
          // A part that began with 0 accepts no further digit, so "01" is refused and is never
          // read as octal.
          if (v4 == -1) {
            v4 = d;
          } else if (v4 == 0) {
            return std::nullopt;
          } else {
            v4 = v4 * 10 + d;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share a piece: 192 gives 0x00C0, then 168 makes it 0xC0A8.
        a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end announces a piece that does not follow, so "1:" fails. In "1::"
      // the second colon is handled at the top of the loop.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    a[piece++] = static_cast<uint16_t>(value);
  }
  if (compress != -1) {
    // Pieces after the "::" were stored right behind it and now move to the end, trading places
    // with zeros. For "1::2", `compress` is 2 and `piece` is 3, so one swap takes the 2 from a[2]
    // to a[7].
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs, and `best_len` starting at 1
    // leaves a lone zero written as "0".
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHexLower[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // A piece before the run has already written its own colon, so one more completes "::". At
      // index 0 nothing has been written yet, so both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (a[i] >> shift) & 0xF;
      // Leading zero digits are dropped, but the last digit is written in any case: 0x0DB8 prints
      // "db8" and 0 prints "0".
      if (d || started || shift == 0) {
        out += kHexLower[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out;
}

// ---- domains ----

const UIDNA* uts46() {
  // Nontransitional processing, no STD3 rules, hyphen and length checks left to the caller (the
  // URL standard turns CheckHyphens and VerifyDnsLength off).
  static const UIDNA* idna = [] {
    // Runs once, on the first call, even when several threads arrive together. The instance stays
    // open for the life of the process.
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* p =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    if (U_FAILURE(status)) std::abort();
    return p;
  }();
  return idna;
}

// `domain` must be well-formed UTF-8, which parse_host ensures with utf8_lossy. The result is the
// ASCII form, with non-ASCII labels in Punycode.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool punycode = false;
  // An ASCII name with an "xn--" label still goes through ICU, which decodes and checks the
  // Punycode; lower-casing alone would let a broken label pass.
  if (ascii) {
    for (auto label : split_dots(domain))
      if (label.size() >= 4 && lower_ascii(label[0]) == 'x' && lower_ascii(label[1]) == 'n' &&
          label[2] == '-' && label[3] == '-')
        punycode = true;
  }
  std::string out;
  if (ascii && !punycode) {
    // Plain ASCII names map to their lower case; ICU is only needed for the rest.
    out = domain;
    for (char& c : out) c = lower_ascii(c);
  } else {
    // ICU reports these in `info.errors` even though URLs allow them. Masking them keeps this path
    // in line with the plain ASCII one, where "a..b" and overlong labels also pass.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    out.assign(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t n =
        uidna_nameToASCII_UTF8(uts46(), domain.data(), static_cast<int32_t>(domain.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n) + 1, '\0');
      // Both `status` and `info` still hold the outcome of the first call; a failure left in
      // `status` would make ICU return at once.
      status = U_ZERO_ERROR;
      info = UIDNA_INFO_INITIALIZER;
      n = uidna_nameToASCII_UTF8(uts46(), domain.data(), static_cast<int32_t>(domain.size()),
                                 out.data(), static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<size_t>(n));
  }
  // Mapping can remove characters, so a name made only of a soft hyphen ends up empty.
  if (out.empty()) return std::nullopt;
  // The check comes after the mapping because that can produce forbidden characters: the
  // full-width percent sign U+FF05 becomes '%'.
  for (char c : out)
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  return out;
}

// ---- paths ----

bool is_windows_drive_letter(std::string_view s, bool normalized_only = false) {
  // "C:" is the normalized spelling. "C|" is accepted too unless `normalized_only` is set; the
  // path state rewrites it to "C:".
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// The two characters must end the input or be followed by a delimiter: "C:/x" qualifies, while
// "C:x" is an ordinary segment.
bool starts_with_windows_drive_letter(std::string_view s, size_t p) {
  if (p > s.size() || s.size() - p < 2) return false;
  if (!is_windows_drive_letter(s.substr(p, 2))) return false;
  if (s.size() - p == 2) return true;
  char c = s[p + 2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Only `s` is folded, so `lower` must already be in lower case.
bool equals_lower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (lower_ascii(s[i]) != lower[i]) return false;
  return true;
}

bool is_single_dot(std::string_view s) {
  return s == "." || equals_lower(s, "%2e");
}

// Escaped dots count as well, because segments keep the escapes they came with: "/a/%2E%2e/b" must
// shorten to "/b" just as "/a/../b" does.
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_lower(s, ".%2e") || equals_lower(s, "%2e.") ||
         equals_lower(s, "%2e%2e");
}

// A file URL never loses its drive, so ".." below "/C:/" stays there. An empty path is left alone,
// so ".." cannot climb above the root.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_windows_drive_letter(url.path[0], true))
    return;
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// "file" is special but has no default port, so it needs its own test.
bool is_special_scheme(std::string_view s) {
  return s == "file" || default_port(s) != -1;
}

}  // namespace

// -1 can equal no parsed port, so parse_url drops a port only for the schemes listed here.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

// A '%' without two hex digits after it stays as it is. The text is read once, so an escape that
// only appears through decoding is not decoded again. The result may be any bytes, which is why
// the callers here pass it through utf8_lossy.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A host in brackets is IPv6 in either mode. An opaque host, used for schemes that are not
// special, keeps its case and escapes; any other is decoded, mapped to ASCII and then tried as
// IPv4.
std::optional<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return "[" + serialize_ipv6(*v6) + "]";
  }
  if (opaque) {
    for (char c : input)
      if (is_forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
    return encode(input, EncodeSet::C0Control);
  }
  // Decoding comes first so that escaped letters are mapped too: "ex%41mple" becomes "exAmple" and
  // then "example".
  auto ascii = domain_to_ascii(utf8_lossy(percent_decode(input)));
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool Url::is_special() const {
  return is_special_scheme(scheme);
}

// Segments are stored without slashes, so a trailing slash is an empty last segment: {"a", ""}
// gives "/a/".
std::string Url::pathname() const {
  if (opaque_path) return path.empty() ? std::string() : path[0];
  std::string out;
  for (const auto& seg : path) {
    out += '/';
    out += seg;
  }
  return out;
}

std::string Url::host_and_port() const {
  if (!host) return {};
  if (!port) return *host;
  return *host + ":" + std::to_string(*port);
}

// A scheme without a default port, "file" included, has the origin "null".
std::string Url::origin() const {
  if (default_port(scheme) == -1) return "null";
  return scheme + "://" + host_and_port();
}

std::string Url::href(bool exclude_fragment) const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += host_and_port();
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Keeps "//" at the start of a path from reading as an authority.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment && !exclude_fragment) out += "#" + *fragment;
  return out;
}

// Gives nullopt when the text is no URL, or is a relative one that `base` cannot resolve. `base`
// may be null and is only read.
std::optional<Url> parse_url(std::string_view raw, const Url* base) {
  std::string s;
  {
    std::string valid = utf8_lossy(raw);
    std::string_view v = valid;
    while (!v.empty() && static_cast<unsigned char>(v.front()) <= 0x20) v.remove_prefix(1);
    while (!v.empty() && static_cast<unsigned char>(v.back()) <= 0x20) v.remove_suffix(1);
    s.reserve(v.size());
    for (char c : v)
      if (c != '\t' && c != '\n' && c != '\r') s += c;
  }

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  auto at = [&](size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof; };
  // The empty string marks the query as present even when nothing follows the '?', and replaces
  // one copied from the base.
  auto begin_query = [&] {
    url.query = "";
    state = State::Query;
  };
  auto begin_fragment = [&] {
    url.fragment = "";
    state = State::Fragment;
  };
  // Reads `base` without a check: the two relative states that call it are entered only when there
  // is a base.
  auto copy_authority = [&] {
    url.username = base->username;
    url.password = base->password;
    url.host = base->host;
    url.port = base->port;
  };

  // Each round handles one byte. A state that does --p passes the same byte to the next state; at
  // position 0 this wraps around, and the ++p here brings it back to 0. The end of the text is a
  // round of its own with kEof, in which the states close what they have buffered.
  for (size_t p = 0;; ++p) {
    const int c = at(p);
    // Taken before the switch, so a state that sets url.scheme has to ask url.is_special() again.
    const bool special = url.is_special();
    const bool slashy = c == '/' || (special && c == '\\');
    const bool authority_end =
        c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += lower_ascii(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower_ascii(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.is_special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.is_special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            // An opaque path is one string in path[0]. The element must exist because the
            // OpaquePath state appends to it without a check.
            url.path.assign(1, "");
            state = State::OpaquePath;
          }
        } else {
          // No ':' came after the supposed scheme, so "foo/bar" is read again from its start as a
          // relative reference.
          buffer.clear();
          state = State::NoScheme;
          p = static_cast<size_t>(-1);  // start over from the first character
        }
        break;

      case State::NoScheme:
        // A base such as "mailto:x" has no segments to resolve against, so it accepts nothing but
        // a new fragment.
        if (!base || (base->opaque_path && c != '#')) return std::nullopt;
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.path = base->path;
          url.opaque_path = true;
          url.query = base->query;
          begin_fragment();
        } else {
          state = base->scheme != "file" ? State::Relative : State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.scheme = base->scheme;
        if (url.is_special() ? (c == '/' || c == '\\') : c == '/') {
          state = State::RelativeSlash;
        } else {
          // Begins as a copy of the base, from which each branch drops what the input replaces.
          // '#' keeps the query and '?' replaces it; other text also drops the last segment, so
          // "c" against "/a/b?q" gives "/a/c".
          copy_authority();
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          } else if (c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        // Two slashes start a new authority and keep only the scheme. With one slash the authority
        // of the base stays and the path starts empty.
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority();
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // Only the last '@' ends the user info. An earlier one proves to be part of it and goes
          // back in escaped: "a@b@c" gives the user name "a%40b" and the host "c".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // The first ':' splits name from password. The flag outlives this loop, so later
            // colons, even after another '@', are encoded into the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username,
                           static_cast<unsigned char>(b), EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (authority_end) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        // Colons between brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (authority_end) {
          --p;
          if (special && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (authority_end) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            // The range is checked after each digit, so the value cannot overflow however long the
            // text is. Leading zeros are harmless: "0080" is 80.
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              if (port > 65535) return std::nullopt;
            }
            if (static_cast<int>(port) == default_port(url.scheme)) {
              url.port.reset();
            } else {
              url.port = static_cast<uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::File:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(s, p)) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(s, p) && !base->path.empty() &&
                is_windows_drive_letter(base->path[0], true))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The buffer is not cleared: the path state takes it as the drive segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            // In a file URL "localhost" means the same as no host, so both give the same href.
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          begin_query();
        } else if (c == '#') {
          begin_fragment();
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || slashy || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            shorten_path(url);
            // When dots end the path, an empty segment keeps the trailing slash: "/a/b/.." gives
            // "/a/", while "/a/b/../c" gives "/a/c".
            if (!slashy) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slashy) url.path.emplace_back();
          } else {
            // A first segment "C|" becomes "C:", the only form that shorten_path and later
            // relative parsing recognise as a drive.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            url.path.push_back(std::move(buffer));
          }
          // Moving from the string leaves its content unspecified, and the next segment or the
          // query must start empty.
          buffer.clear();
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          begin_query();
        } else if (c == '#') {
          begin_fragment();
        } else if (c != kEof) {
          // The smallest set applies, so spaces and quotes stay as they are and only controls and
          // bytes above 0x7E are encoded.
          append_encoded(url.path[0], static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        // The query is collected raw and encoded once at its end. An apostrophe becomes "%27" for
        // a special scheme and stays plain for others.
        if (c == '#' || c == kEof) {
          *url.query += encode(buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            begin_fragment();
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        // A further '#' is ordinary text here and is not encoded.
        if (c != kEof)
          append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // Tested after the switch so that a state that stepped back from the end gets another round
    // with kEof.
    if (p == s.size()) break;
  }
  return url;
}

FormPairs parse_form_urlencoded(std::string_view query) {
  FormPairs pairs;
  size_t start = 0;
  // The last piece sets `start` to one past query.size(), which ends the loop.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    // Empty pieces, as in "a=1&&b=2", give no pair. A piece without '=' is a name with an empty
    // value, and "=" alone gives a pair of two empty strings.
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    // '+' turns into a space before decoding, so that an escaped "%2B" survives as a real plus
    // sign.
    for (char& c : name)
      if (c == '+') c = ' ';
    for (char& c : value)
      if (c == '+') c = ' ';
    pairs.emplace_back(utf8_lossy(percent_decode(name)), utf8_lossy(percent_decode(value)));
  }
  return pairs;
}

namespace {
// The separators '&' and '=' and a literal '+' are escaped, so parse_form_urlencoded reads back
// the same pairs when the text is valid UTF-8.
void append_form(std::string& out, std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 0xF];
    }
  }
}
}  // namespace

std::string serialize_form_urlencoded(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least its '=', so `out` is empty only before the first one.
    if (!out.empty()) out += '&';
    append_form(out, name);
    out += '=';
    append_form(out, value);
  }
  return out;
}

// False for an empty host and for one made only of dots; parse_host lets "." through, since empty
// labels are not refused there.
bool is_usable_host(std::string_view host) {
  return host.find_first_not_of('.') != std::string_view::npos;
}

// Compares case as it stands, so `host` must be in lower case, as parse_host returns domains. One
// trailing dot is ignored.
bool is_reserved_example_host(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // The name must match whole or follow a dot: "a.example.com" counts, "myexample.com" does not.
  auto is_or_under = [&](std::string_view name) {
    return host == name || (host.size() > name.size() && host.ends_with(name) &&
                            host[host.size() - name.size() - 1] == '.');
  };
  for (std::string_view name :
       {"example", "invalid", "test", "example.com", "example.net", "example.org"})
    if (is_or_under(name)) return true;
  return false;
}

}  // namespace ovik
