// Entry names of a ZIP as they are stored, NUL bytes included. libarchive cuts a name at its
// first NUL, so "evil.txt\0.jpg" would come out as "evil.txt"; such a name is refused instead.
// Walks the central directory (ZIP64 included) and the local header each entry points to; reads
// through `read_at`, so a numbered split is read as one stream. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace ovik {

// The signatures that open the ZIP records read here and in zip_volumes.
namespace zip_sig {
inline constexpr uint32_t kLocal = 0x04034b50;
inline constexpr uint32_t kDirectoryEntry = 0x02014b50;
inline constexpr uint32_t kEnd = 0x06054b50;
inline constexpr uint32_t kZip64End = 0x06064b50;
inline constexpr uint32_t kZip64Locator = 0x07064b50;
}  // namespace zip_sig

// Reads up to `n` bytes at `offset` into `buf`; the count read (short only at the end), -1 on
// failure.
using ReadAt = std::function<int64_t(uint64_t offset, void* buf, size_t n)>;

// The end records of a ZIP: where its central directory lies and on which disk. Offsets count
// from the start of the directory's own disk (for an archive on one disk, from its start).
struct ZipEnd {
  uint32_t disk = 0;            // the number of the disk holding the end records (the last)
  uint32_t directory_disk = 0;  // the disk on which the central directory starts
  uint64_t directory_offset = 0;
  uint64_t directory_size = 0;
  uint64_t records_start = 0;  // where the end records begin in the file (ZIP64 ones included)
};

// The end records found in the last 64 KiB of the file (the ZIP64 ones when the 32-bit fields
// are saturated and they lie just before); none when there is no end record.
std::optional<ZipEnd> find_zip_end(const ReadAt& read_at, uint64_t size);

// Whether a name in the central directory or in a local header holds a NUL byte. A structure
// that can't be walked (no end record, offsets outside the file) answers false and is left to
// the reader, which refuses it as damaged.
bool zip_names_hold_nul(const ReadAt& read_at, uint64_t size);

}  // namespace ovik
