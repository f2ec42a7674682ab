#include "archive/zip_volumes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "archive/little_endian.hpp"
#include "archive/zip_names.hpp"

namespace ovik {

namespace fs = std::filesystem;

namespace {

using archive_bytes::le16;
using archive_bytes::le32;
using archive_bytes::le64;

constexpr uint64_t k32 = 0xFFFFFFFF;

void put16(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put32(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void set16(uint8_t* p, uint64_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void set32(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The volume of disk `n` (counted from 0) beside `last`: name.z01 for disk 0, name.z02, ...;
// written with the letter case of the last volume's ".zip".
std::optional<fs::path> volume_path(const fs::path& last, uint32_t n) {
  const std::string name = last.filename().string();
  const std::string stem = name.substr(0, name.size() - 4);
  const char z = name[name.size() - 3] == 'Z' ? 'Z' : 'z';
  for (char letter : {z, z == 'z' ? 'Z' : 'z'}) {
    const fs::path p = last.parent_path() / fmt::format("{}.{}{:02}", stem, letter, n + 1);
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return p;
  }
  return std::nullopt;
}

// A volume that ends early was cut short since it was measured: Damaged.
Extracted<void> read_all(SplitPartReader& r, uint64_t at, uint8_t* buf, size_t n) {
  r.seek(static_cast<int64_t>(at), SEEK_SET);
  for (size_t done = 0; done < n;) {
    const int64_t got = r.read(buf + done, n - done);
    if (got < 0) return std::unexpected(io_error_class(errno));
    if (got == 0) return std::unexpected(ExtractError::Damaged);
    done += static_cast<size_t>(got);
  }
  return {};
}

// The 64-bit values of an entry's ZIP64 field, each present when its 32-bit (or, for the disk,
// 16-bit) field in the entry is saturated.
struct Wide {
  uint64_t uncompressed, compressed, offset, disk;
};

// Reads the entry's sizes, offset and disk, taking the saturated ones from its ZIP64 field, and
// appends its other extra fields to `others`. False when a saturated value is missing.
bool read_wide(const uint8_t* e, const uint8_t* extra, size_t len, Wide& w,
               std::vector<uint8_t>& others) {
  w = {le32(e + 24), le32(e + 20), le32(e + 42), le16(e + 34)};
  bool found = false;
  for (size_t at = 0; at + 4 <= len;) {
    const size_t n = le16(extra + at + 2);
    if (at + 4 + n > len) return false;
    if (le16(extra + at) != 0x0001) {
      others.insert(others.end(), extra + at, extra + at + 4 + n);
      at += 4 + n;
      continue;
    }
    found = true;
    size_t field = at + 4;
    const size_t field_end = at + 4 + n;
    for (uint64_t* v : {&w.uncompressed, &w.compressed, &w.offset}) {
      if (*v != k32) continue;
      if (field + 8 > field_end) return false;
      *v = le64(extra + field);
      field += 8;
    }
    if (w.disk == 0xFFFF) {
      if (field + 4 > field_end) return false;
      w.disk = le32(extra + field);
    }
    at += 4 + n;
  }
  return found ||
         (w.uncompressed != k32 && w.compressed != k32 && w.offset != k32 && w.disk != 0xFFFF);
}

struct Rewritten {
  std::vector<uint8_t> directory;
  uint64_t entries = 0;
};

// The directory with every entry's local header offset counted from the start of the joined
// volumes and its disk 0; a ZIP64 field carries what no longer fits in 32 bits.
Extracted<Rewritten> rewrite_directory(const std::vector<uint8_t>& dir,
                                       const std::vector<uint64_t>& disk_starts,
                                       uint64_t data_end) {
  Rewritten out;
  out.directory.reserve(dir.size() + dir.size() / 8);
  std::vector<uint8_t> extra;
  for (size_t pos = 0; pos < dir.size();) {
    if (dir.size() - pos < 46 || le32(&dir[pos]) != zip_sig::kDirectoryEntry)
      return std::unexpected(ExtractError::Damaged);
    const uint8_t* e = &dir[pos];
    const size_t name_len = le16(e + 28), extra_len = le16(e + 30), comment_len = le16(e + 32);
    if (dir.size() - pos < 46 + name_len + extra_len + comment_len)
      return std::unexpected(ExtractError::Damaged);
    Wide w;
    extra.clear();
    if (!read_wide(e, e + 46 + name_len, extra_len, w, extra))
      return std::unexpected(ExtractError::Damaged);
    // Every local header lies before the directory.
    if (w.disk >= disk_starts.size()) return std::unexpected(ExtractError::Damaged);
    const uint64_t disk_start = disk_starts[w.disk];
    if (disk_start >= data_end || w.offset >= data_end - disk_start)
      return std::unexpected(ExtractError::Damaged);
    const uint64_t offset = disk_start + w.offset;
    std::vector<uint8_t> wide;
    if (le32(e + 24) == k32) put64(wide, w.uncompressed);
    if (le32(e + 20) == k32) put64(wide, w.compressed);
    if (offset >= k32) put64(wide, offset);
    if (!wide.empty()) {
      put16(extra, 0x0001);
      put16(extra, wide.size());
      extra.insert(extra.end(), wide.begin(), wide.end());
    }
    if (extra.size() > 0xFFFF) return std::unexpected(ExtractError::Unsupported);

    const size_t head = out.directory.size();
    out.directory.insert(out.directory.end(), e, e + 46 + name_len);
    uint8_t* h = &out.directory[head];
    set16(h + 30, extra.size());
    set16(h + 34, 0);
    set32(h + 42, std::min(offset, k32));
    out.directory.insert(out.directory.end(), extra.begin(), extra.end());
    const uint8_t* comment = e + 46 + name_len + extra_len;
    out.directory.insert(out.directory.end(), comment, comment + comment_len);
    pos += 46 + name_len + extra_len + comment_len;
    ++out.entries;
  }
  return out;
}

// The end records of a ZIP on one disk whose directory of `entries` starts at `offset`: ZIP64
// ones first when a count, the size or the offset don't fit their 16- or 32-bit fields.
void append_end_records(std::vector<uint8_t>& out, uint64_t entries, uint64_t offset) {
  const uint64_t size = out.size();
  const bool wide = entries >= 0xFFFF || size >= k32 || offset >= k32;
  if (wide) {
    const uint64_t record_at = offset + size;
    put32(out, zip_sig::kZip64End);
    put64(out, 44);  // the record's size after this field
    put16(out, 45);  // made by, and needed: ZIP64 (4.5)
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries);
    put64(out, entries);
    put64(out, size);
    put64(out, offset);
    put32(out, zip_sig::kZip64Locator);
    put32(out, 0);
    put64(out, record_at);
    put32(out, 1);
  }
  put32(out, zip_sig::kEnd);
  put16(out, 0);
  put16(out, 0);
  put16(out, std::min<uint64_t>(entries, 0xFFFF));
  put16(out, std::min<uint64_t>(entries, 0xFFFF));
  put32(out, std::min(size, k32));
  put32(out, std::min(offset, k32));
  put16(out, 0);  // no comment
}

}  // namespace

Extracted<std::optional<SpannedZip>> SpannedZip::open(const fs::path& last) {
  const std::string name = last.filename().string();
  if (name.size() < 5) return std::optional<SpannedZip>();
  const int fd = ::open(last.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected(io_error_class(err));
  }
  const auto end = find_zip_end(
      [fd](uint64_t offset, void* buf, size_t n) -> int64_t {
        return ::pread(fd, buf, n, static_cast<off_t>(offset));
      },
      static_cast<uint64_t>(st.st_size));
  ::close(fd);
  if (!end || end->disk == 0) return std::optional<SpannedZip>();
  if (end->disk >= kMaxVolumes) return std::unexpected(ExtractError::Unsupported);
  if (end->directory_disk > end->disk) return std::unexpected(ExtractError::Damaged);
  if (end->directory_size > kMaxDirectoryBytes) return std::unexpected(ExtractError::Unsupported);

  std::vector<fs::path> earlier;
  for (uint32_t n = 0; n < end->disk; ++n) {
    auto p = volume_path(last, n);
    if (!p) return std::unexpected(ExtractError::MissingPart);
    earlier.push_back(std::move(*p));
  }
  std::vector<fs::path> all = earlier;
  all.push_back(last);
  auto joined = SplitPartReader::open(all);
  if (!joined) return std::unexpected(joined.error());
  std::vector<uint64_t> starts;
  for (size_t i = 0; i < all.size(); ++i) starts.push_back(joined->part_start(i));

  // The directory must lie whole before the end records of the last volume.
  const uint64_t records_at = starts.back() + end->records_start;
  const uint64_t dir_at = starts[end->directory_disk] + end->directory_offset;
  if (end->records_start > joined->total() - starts.back() || dir_at > records_at ||
      end->directory_size > records_at - dir_at)
    return std::unexpected(ExtractError::Damaged);
  std::vector<uint8_t> dir(static_cast<size_t>(end->directory_size));
  if (auto r = read_all(*joined, dir_at, dir.data(), dir.size()); !r)
    return std::unexpected(r.error());

  auto rewritten = rewrite_directory(dir, starts, dir_at);
  if (!rewritten) return std::unexpected(rewritten.error());
  std::vector<uint8_t> tail = std::move(rewritten->directory);
  append_end_records(tail, rewritten->entries, dir_at);
  return std::optional<SpannedZip>(
      SpannedZip(std::move(*joined), std::move(earlier), dir_at, std::move(tail)));
}

int64_t SpannedZip::read(void* buf, size_t size) {
  if (position_ < data_end_) {
    joined_.seek(static_cast<int64_t>(position_), SEEK_SET);
    const int64_t n = joined_.read(buf, std::min<uint64_t>(size, data_end_ - position_));
    if (n > 0) position_ += static_cast<uint64_t>(n);
    return n;
  }
  if (position_ >= total()) return 0;
  const uint64_t from = position_ - data_end_;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, tail_.size() - from));
  std::memcpy(buf, tail_.data() + from, n);
  position_ += n;
  return static_cast<int64_t>(n);
}

uint64_t SpannedZip::seek(int64_t offset, int whence) {
  position_ = seek_position(position_, total(), offset, whence);
  return position_;
}

}  // namespace ovik
