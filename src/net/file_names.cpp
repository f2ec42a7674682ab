#include "net/file_names.hpp"

#include <array>
#include <utility>

#include "core/unicode.hpp"
#include "core/url.hpp"
#include "net/probe.hpp"

namespace ovik {
namespace {

constexpr std::string_view kFallbackName = "download";
constexpr size_t kMaxScalars = 200;
constexpr size_t kKeptScalars = 180;
constexpr size_t kMaxExtensionBytes = 10;
// Linux takes 255 bytes per name, and the longest name we make from one adds " (99)" and
// ".part" to it.
constexpr size_t kMaxNameBytes =
    255 - std::string_view(" (99)").size() - std::string_view(".part").size();

bool is_forbidden(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

// Characters that change how the text around them is shown without showing themselves: the
// bidirectional controls (a right-to-left override makes "invoice\u202efdp.exe" read as a pdf)
// and the zero-width and other invisible format characters and fillers. A name loses them.
bool is_invisible(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00AD, 0x00AD},  // soft hyphen
      {0x034F, 0x034F},  // combining grapheme joiner
      {0x061C, 0x061C},  // Arabic letter mark
      {0x115F, 0x1160},  // Hangul fillers
      {0x17B4, 0x17B5},  // Khmer inherent vowels
      {0x180B, 0x180F},  // Mongolian variation selectors and vowel separator
      {0x200B, 0x200F},  // zero-width space, non-joiner, joiner; left-to-right, right-to-left marks
      {0x202A, 0x202E},  // embeddings and overrides
      {0x2060, 0x206F},  // word joiner, invisible operators, isolates, deprecated formats
      {0x3164, 0x3164},  // Hangul filler
      {0xFEFF, 0xFEFF},  // zero-width no-break space (byte-order mark)
      {0xFFA0, 0xFFA0},  // halfwidth Hangul filler
      {0xFFF9, 0xFFFB},  // interlinear annotation
      {0x1D173, 0x1D17A},  // musical format characters
      {0xE0000, 0xE0FFF},  // tags and variation selectors supplement
  };
  for (const auto& [first, last] : kRanges) {
    if (c >= first && c <= last) return true;
  }
  return false;
}

bool is_reserved_device(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kReserved = {
      "CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4", "LPT1", "LPT2", "LPT3"};
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  for (auto r : kReserved) {
    if (stem == r) return true;
  }
  return false;
}

std::string decode_to_text(std::string_view percent_encoded) {
  return utf8_lossy(percent_decode(percent_encoded));
}

bool iequals_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view strip_quotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

std::string_view trim_ascii(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The candidate name of a Content-Disposition value: the last "filename=", unless a
// "filename*=" comes, which wins and ends the scan.
std::optional<std::string> disposition_name(std::string_view value) {
  std::optional<std::string> candidate;
  while (true) {
    const auto semi = value.find(';');
    const std::string_view part = trim_unicode_space(value.substr(0, semi));
    if (iequals_prefix(part, "filename*=")) {
      std::string_view v = strip_quotes(part.substr(10));
      if (const auto first = v.find('\''); first != std::string_view::npos) {
        if (const auto second = v.find('\'', first + 1); second != std::string_view::npos) {
          v = v.substr(second + 1);
        }
      }
      return decode_to_text(v);
    }
    if (iequals_prefix(part, "filename=")) {
      candidate = std::string(strip_quotes(trim_ascii(part.substr(9))));
    }
    if (semi == std::string_view::npos) return candidate;
    value.remove_prefix(semi + 1);
  }
}

std::optional<std::string_view> extension_for(std::string_view content_type) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"text/plain", "txt"}, {"application/gzip", "gz"}, {"application/x-msdownload", "exe"},
      {"image/png", "png"},  {"image/jpeg", "jpg"},      {"audio/mpeg", "mp3"},
      {"video/mp4", "mp4"},  {"application/pdf", "pdf"}, {"application/zip", "zip"},
  };
  for (const auto& [type, ext] : kTable) {
    if (type == content_type) return ext;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> file_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string sanitize_file_name(std::string_view text) {
  std::string replaced;
  replaced.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const char32_t c = next_scalar(text, pos);
    if (is_invisible(c)) continue;
    if (is_forbidden(c)) {
      replaced += '_';
    } else {
      append_utf8(replaced, c);
    }
  }
  std::string_view name = trim_unicode_space(replaced);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);

  std::string out;
  if (is_reserved_device(name)) out += '_';
  out += name;

  const bool too_many_scalars = count_scalars(out) > kMaxScalars;
  if (!too_many_scalars && out.size() <= kMaxNameBytes) return out;
  std::optional<std::string_view> ext = file_extension(out);
  if (ext && ext->size() > kMaxExtensionBytes) ext.reset();
  const size_t byte_budget = kMaxNameBytes - (ext ? ext->size() + 1 : 0);
  const size_t kept_scalars = too_many_scalars ? kKeptScalars : kMaxScalars;
  // Whole characters only, so the cut never splits a UTF-8 sequence.
  size_t pos = 0;
  for (size_t kept = 0; kept < kept_scalars && pos < out.size(); ++kept) {
    size_t next = pos;
    next_scalar(out, next);
    if (next > byte_budget) break;
    pos = next;
  }
  std::string cut = out.substr(0, pos);
  if (ext) {
    cut += '.';
    cut += *ext;
  }
  return cut;
}

std::string file_name_from_url(std::string_view link) {
  const auto url = parse_url(link);
  if (!url || url->opaque_path || url->path.empty()) return std::string(kFallbackName);
  std::string name = sanitize_file_name(decode_to_text(url->path.back()));
  if (name.empty()) return std::string(kFallbackName);
  return name;
}

std::string file_name_from_response(const HttpHeaders& headers, std::string_view final_url,
                                    const std::optional<std::string>& content_type) {
  if (auto disposition = header_text(headers, "Content-Disposition")) {
    if (auto candidate = disposition_name(*disposition)) {
      std::string name = sanitize_file_name(*candidate);
      if (!name.empty()) return name;
    }
  }
  std::string name = file_name_from_url(final_url);
  if (!file_extension(name) && content_type) {
    if (auto ext = extension_for(*content_type)) {
      name += '.';
      name += *ext;
    }
  }
  return name;
}

}  // namespace ovik
