// Archive set detection: which of a package's files are archives and how their parts belong
// together. A pure function of the file names: it opens no file and reads no folder, so a set is
// only as complete as the list it is given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/archives.hpp"

namespace ovik {

enum class ArchiveKind { Zip, SevenZip, Rar, Tar, TarGz, TarBz2, TarXz, Gz, Bz2, Xz };

// The kind a set of this kind is recorded with; a compressed tar and the plain stream of the same
// compressor share one (Bz2, Xz), except gzip (Tgz against Gz).
ArchiveSetKind stored_kind(ArchiveKind kind);

struct DetectedSet {
  ArchiveKind kind;
  std::string name;                          // the file name without part and archive suffix
  std::vector<std::filesystem::path> parts;  // opening order; the first part is opened
};

// Part-numbered RAR sets first, then numbered splits (each group ordered by folder and base
// name), then single archives in input order. Never fails.
std::vector<DetectedSet> detect_archive_sets(const std::vector<std::filesystem::path>& paths);

// The place of a RAR volume in its set, counted from 1, read from its file name: N for
// name.partN.rar, 1 for a plain name.rar, NN + 2 for name.rNN (name.r00 follows name.rar); none
// for any other name.
std::optional<uint32_t> rar_volume_number(const std::filesystem::path& path);

// For the first suffix (lower case, starting with a dot) that `lower` ends with, `name` without
// that many trailing bytes; none when no suffix matches.
std::optional<std::string> strip_archive_suffix(std::string_view lower, std::string_view name,
                                                std::span<const std::string_view> suffixes);

}  // namespace ovik
