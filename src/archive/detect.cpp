/*
 * Groups file paths into archive sets by name alone. detect_archive_sets tries the name patterns
 * in a fixed order and sorts paths into maps of numbered parts or a list of single files; these
 * then become ordered sets, and a single .rar collects the old-style volumes of its base. The
 * pattern helpers search the lower-case name and cut the original at the same offsets, so both
 * must have the same length. rar_volume_number reuses two of the patterns for one path.
 */
#include "archive/detect.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>

#include "core/unicode.hpp"
#include "net/accounts.hpp"

namespace ovik {

namespace fs = std::filesystem;

ArchiveSetKind stored_kind(ArchiveKind kind) {
  switch (kind) {
    case ArchiveKind::Zip:
      return ArchiveSetKind::Zip;
    case ArchiveKind::SevenZip:
      return ArchiveSetKind::SevenZip;
    case ArchiveKind::Rar:
      return ArchiveSetKind::Rar;
    case ArchiveKind::Tar:
      return ArchiveSetKind::Tar;
    case ArchiveKind::TarGz:
      return ArchiveSetKind::Tgz;
    case ArchiveKind::TarBz2:
    case ArchiveKind::Bz2:
      return ArchiveSetKind::Bz2;
    case ArchiveKind::TarXz:
    case ArchiveKind::Xz:
      return ArchiveSetKind::Xz;
    case ArchiveKind::Gz:
      return ArchiveSetKind::Gz;
  }
  return ArchiveSetKind::Rar;
}

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A decimal run as an unsigned 32-bit number; one too large reads as 0.
uint32_t read_u32(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked at each digit, so v is below 2^32 before the next multiplication and can't overflow
    // 64 bits however long the run is. 4294967295 is kept, 4294967296 gives 0.
    if (v > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(v);
}

// The number of ASCII digits that `lower` ends with, before position `end`.
size_t digit_run_before(std::string_view lower, size_t end) {
  size_t n = 0;
  while (n < end && is_digit(lower[end - 1 - n])) ++n;
  return n;
}

// number is a view into the name given to the pattern helper, so that string must outlive the
// Match; base and ext are copies.
struct Match {
  std::string base;  // as written
  std::string_view number;
  std::string ext;  // lower case, for numbered splits
};

// name.part0*N.rar: the base is everything before the last ".part" that is followed by digits
// and ".rar" (the base's greedy match leaves the shortest tail).
std::optional<Match> part_rar(std::string_view name, std::string_view lower) {
  if (!lower.ends_with(".rar")) return std::nullopt;
  const size_t end = lower.size() - 4;
  const size_t digits = digit_run_before(lower, end);
  if (digits == 0) return std::nullopt;
  const size_t start = end - digits;
  // For "Show.part03.rar", end is 11, digits 2 and start 9, so ".part" is found at 4 and the base
  // is "Show". A name such as ".part1.rar" has no base and is refused.
  if (start < 5 || lower.substr(start - 5, 5) != ".part" || start - 5 == 0) return std::nullopt;
  return Match{std::string(name.substr(0, start - 5)), name.substr(start, digits), {}};
}

// name.rNN or name.rNNN.
std::optional<Match> old_volume(std::string_view name, std::string_view lower) {
  const size_t digits = digit_run_before(lower, lower.size());
  if (digits < 2 || digits > 3) return std::nullopt;
  const size_t start = lower.size() - digits;
  // A start of at least 3 leaves one character or more for the base: "a.r00" passes, ".r00"
  // doesn't.
  if (start < 3 || lower.substr(start - 2, 2) != ".r") return std::nullopt;
  return Match{std::string(name.substr(0, start - 2)), name.substr(start), {}};
}

// name.7z.NNN or name.zip.NNN.
std::optional<Match> numbered_split(std::string_view name, std::string_view lower) {
  if (lower.size() < 4 || digit_run_before(lower, lower.size()) < 3) return std::nullopt;
  const size_t dot = lower.size() - 4;
  // Accepts exactly three digits: in "a.7z.0001" this position holds a 0 and the name is refused.
  if (lower[dot] != '.') return std::nullopt;
  for (std::string_view ext : {std::string_view("7z"), std::string_view("zip")}) {
    // Leaves room for a dot and one base character, and keeps ext_start - 1 from wrapping.
    // "a.7z.001" has dot 4, just enough for "7z".
    if (dot < ext.size() + 2) continue;
    const size_t ext_start = dot - ext.size();
    if (lower.substr(ext_start, ext.size()) == ext && lower[ext_start - 1] == '.')
      return Match{std::string(name.substr(0, ext_start - 1)), name.substr(dot + 1),
                   std::string(ext)};
  }
  return std::nullopt;
}

// name.zNN (a split-ZIP volume).
std::optional<Match> zip_volume(std::string_view name, std::string_view lower) {
  if (lower.size() < 5 || digit_run_before(lower, lower.size()) < 2) return std::nullopt;
  const size_t start = lower.size() - 2;
  // Allows exactly two digits, since ".z" must stand right before the last two characters.
  if (lower.substr(start - 2, 2) != ".z") return std::nullopt;
  return Match{std::string(name.substr(0, start - 2)), name.substr(start), {}};
}

struct PartEntry {
  uint32_t number;
  fs::path path;
};

std::vector<fs::path> sorted_paths(std::vector<PartEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const PartEntry& a, const PartEntry& b) {
    // Equal numbers, as with part1 and part01, are ordered by path, so the input order doesn't
    // decide between them.
    if (a.number != b.number) return a.number < b.number;
    return a.path.compare(b.path) < 0;
  });
  std::vector<fs::path> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.path));
  return out;
}

// Folders compare component by component (fs::path::compare), names bytewise.
struct FolderKey {
  fs::path folder;
  std::string base;
  std::string ext;
  // ext is empty except for numbered splits, where it keeps "a.7z.001" and "a.zip.001" in one
  // folder as separate sets.
  bool operator<(const FolderKey& o) const {
    if (int c = folder.compare(o.folder); c != 0) return c < 0;
    return std::tie(base, ext) < std::tie(o.base, o.ext);
  }
};

struct SingleList {
  ArchiveKind kind;
  std::array<std::string_view, 3> suffixes;
  // How many suffixes are in use. The places after them are empty strings, which every name ends
  // with, so they must not be tried.
  size_t count;
};

// The first match wins, so the compressed tar kinds stand before the plain streams: "a.tar.gz"
// also ends with ".gz".
constexpr std::array<SingleList, 10> kSingles = {{
    {ArchiveKind::TarGz, {".tar.gz", ".tgz"}, 2},
    {ArchiveKind::TarBz2, {".tar.bz2", ".tbz2", ".tbz"}, 3},
    {ArchiveKind::TarXz, {".tar.xz", ".txz"}, 2},
    {ArchiveKind::Tar, {".tar"}, 1},
    {ArchiveKind::Zip, {".zip"}, 1},
    {ArchiveKind::SevenZip, {".7z"}, 1},
    {ArchiveKind::Rar, {".rar"}, 1},
    {ArchiveKind::Gz, {".gz"}, 1},
    {ArchiveKind::Bz2, {".bz2"}, 1},
    {ArchiveKind::Xz, {".xz"}, 1},
}};

}  // namespace

std::optional<std::string> strip_archive_suffix(std::string_view lower, std::string_view name,
                                                std::span<const std::string_view> suffixes) {
  for (std::string_view s : suffixes) {
    if (lower.ends_with(s) && name.size() >= s.size())
      return std::string(name.substr(0, name.size() - s.size()));
  }
  return std::nullopt;
}

std::optional<uint32_t> rar_volume_number(const fs::path& path) {
  const std::string name = path.has_filename() ? utf8_lossy(path.filename().string()) : "";
  const std::string lower = ascii_lower(name);
  if (auto m = part_rar(name, lower)) return read_u32(m->number);
  // The plain .rar is volume 1, so r00 gives 2 and r01 gives 3. At most three digits get here, so
  // the sum can't overflow.
  if (auto v = old_volume(name, lower)) return read_u32(v->number) + 2;
  if (lower.ends_with(".rar")) return 1;
  return std::nullopt;
}

std::vector<DetectedSet> detect_archive_sets(const std::vector<fs::path>& paths) {
  std::map<FolderKey, std::vector<PartEntry>> part_numbered, volumes, splits;
  std::vector<fs::path> singles;

  for (const auto& path : paths) {
    const std::string name = path.has_filename() ? utf8_lossy(path.filename().string()) : "";
    if (name.empty()) continue;
    const std::string lower = ascii_lower(name);
    const fs::path folder = path.parent_path();
    if (auto m = part_rar(name, lower)) {
      part_numbered[{folder, m->base, {}}].push_back({read_u32(m->number), path});
    } else if (auto v = old_volume(name, lower)) {
      // The base is lowered so that "Show.r00" is found from "show.rar". The number only orders
      // the volumes among themselves.
      volumes[{folder, ascii_lower(v->base), {}}].push_back({read_u32(v->number) + 1, path});
    } else if (auto s = numbered_split(name, lower)) {
      splits[{folder, s->base, s->ext}].push_back({read_u32(s->number), path});
    } else if (zip_volume(name, lower)) {
      // Belongs to the ".zip" file of its base, which is opened alone.
    } else {
      singles.push_back(path);
    }
  }

  std::vector<DetectedSet> out;
  for (auto& [key, entries] : part_numbered)
    out.push_back({ArchiveKind::Rar, key.base, sorted_paths(std::move(entries))});
  for (auto& [key, entries] : splits)
    out.push_back({key.ext == "7z" ? ArchiveKind::SevenZip : ArchiveKind::Zip, key.base,
                   sorted_paths(std::move(entries))});
  // Old-style volumes are reached only through their .rar file here; without it they yield no set,
  // and neither does a name with no known suffix.
  for (const auto& path : singles) {
    const std::string name = utf8_lossy(path.filename().string());
    const std::string lower = ascii_lower(name);
    for (const auto& list : kSingles) {
      auto stem = strip_archive_suffix(lower, name, std::span(list.suffixes.data(), list.count));
      if (!stem) continue;
      DetectedSet set{list.kind, *stem, {path}};
      if (list.kind == ArchiveKind::Rar) {
        auto it = volumes.find({path.parent_path(), ascii_lower(*stem), {}});
        if (it != volumes.end()) {
          // The .rar file is already the first part, so Show.r01, Show.rar and Show.r00 become
          // Show.rar, Show.r00, Show.r01.
          for (auto& p : sorted_paths(std::move(it->second))) set.parts.push_back(std::move(p));
          // The entries were moved out, so the key goes too: a second .rar whose stem differs only
          // in case is then listed alone.
          volumes.erase(it);
        }
      }
      out.push_back(std::move(set));
      break;
    }
  }
  return out;
}

}  // namespace ovik
