/*
 * Looks for NUL bytes in the stored names of a ZIP, taking each name from both the central
 * directory and the local header it points to. The search starts at the file's tail, where the end
 * records give the directory's place; the walk then goes entry by entry through a buffered window,
 * while local headers are read directly. All input comes through the caller's read function, and
 * lengths and offsets from the archive are checked before they are used to index a buffer.
 */
#include "archive/zip_names.hpp"
#include "archive/little_endian.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace ovik {

namespace {

using archive_bytes::le16;
using archive_bytes::le32;
using archive_bytes::le64;

constexpr size_t kWindow = 1u << 20;

// Loops because `read_at` may return fewer bytes than asked; an early end and a failure both give
// false.
bool read_exactly(const ReadAt& read_at, uint64_t pos, uint8_t* buf, size_t n) {
  for (size_t done = 0; done < n;) {
    const int64_t got = read_at(pos + done, buf + done, n - done);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Sequential reads through a window, for the central directory.
class Cursor {
 public:
  // Keeps a reference to `read_at`, so the callable must outlive the cursor.
  Cursor(const ReadAt& read_at, uint64_t end) : read_at_(read_at), end_(end) {}
  // `n` bytes at `pos`, or null when they lie past the end or can't be read.
  const uint8_t* at(uint64_t pos, size_t n) {
    // Compared by subtraction, so a huge `pos` or `n` can't wrap around. The pointer returned
    // below holds only until the next call, which may refill the buffer.
    if (pos > end_ || n > end_ - pos) return nullptr;
    if (pos >= start_ && pos + n <= start_ + buf_.size()) return buf_.data() + (pos - start_);
    buf_.resize(static_cast<size_t>(std::min<uint64_t>(std::max(n, kWindow), end_ - pos)));
    start_ = pos;
    if (!read_exactly(read_at_, pos, buf_.data(), buf_.size())) {
      // Emptied so that a later call can't be served from a window that was only partly filled.
      buf_.clear();
      return nullptr;
    }
    return buf_.data();
  }

 private:
  const ReadAt& read_at_;
  uint64_t end_;
  uint64_t start_ = 0;
  std::vector<uint8_t> buf_;
};

bool holds_nul(const uint8_t* p, size_t n) {
  return std::memchr(p, 0, n) != nullptr;
}

struct Directory {
  uint64_t offset;  // where the central directory starts in the file
  uint64_t size;
  uint64_t shift;  // bytes before the archive proper (a self-extractor's stub)
};

std::optional<Directory> find_directory(const ReadAt& read_at, uint64_t size) {
  const auto end = find_zip_end(read_at, size);
  if (!end) return std::nullopt;
  const uint64_t cd_end = end->records_start;  // the directory ends where the records start
  const uint64_t cd_offset = end->directory_offset;
  const uint64_t cd_size = end->directory_size;
  if (cd_offset > cd_end || cd_size > cd_end - cd_offset) return std::nullopt;
  // With the directory ending at 1500, a size of 200 and a stated offset of 300, the shift is 1000
  // and the directory really starts at 1300.
  const uint64_t shift = cd_end - cd_size - cd_offset;
  return Directory{cd_offset + shift, cd_size, shift};
}

// The local header offset of a central entry, from its ZIP64 extra field when the 32-bit field
// is saturated.
std::optional<uint64_t> local_offset(const uint8_t* entry, const uint8_t* extra, size_t len) {
  uint64_t offset = le32(entry + 42);
  if (offset != 0xFFFFFFFF) return offset;
  for (size_t at = 0; at + 4 <= len;) {
    const uint32_t id = le16(extra + at);
    const size_t n = le16(extra + at + 2);
    if (at + 4 + n > len) break;
    if (id == 0x0001) {
      // The 64-bit values present are those whose 32-bit fields are saturated, in this order.
      size_t field = at + 4;
      // The uncompressed and compressed sizes come before the offset; with both saturated, 16
      // bytes are skipped.
      if (le32(entry + 24) == 0xFFFFFFFF) field += 8;
      if (le32(entry + 20) == 0xFFFFFFFF) field += 8;
      if (field + 8 > at + 4 + n) return std::nullopt;
      return le64(extra + field);
    }
    at += 4 + n;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ZipEnd> find_zip_end(const ReadAt& read_at, uint64_t size) {
  // The end record has 22 fixed bytes and a comment of at most 65535, so it must start within this
  // tail.
  const size_t tail_len = static_cast<size_t>(std::min<uint64_t>(size, 65535 + 22));
  if (tail_len < 22) return std::nullopt;
  std::vector<uint8_t> tail(tail_len);
  const uint64_t tail_pos = size - tail_len;
  if (!read_exactly(read_at, tail_pos, tail.data(), tail_len)) return std::nullopt;
  // Scans backwards from the last position where a whole record fits; the match nearest the end
  // wins.
  size_t i = tail_len - 22;
  while (le32(&tail[i]) != zip_sig::kEnd) {
    if (i == 0) return std::nullopt;
    --i;
  }
  const uint8_t* end = &tail[i];
  ZipEnd out;
  out.disk = le16(end + 4);
  out.directory_disk = le16(end + 6);
  out.directory_size = le32(end + 12);
  out.directory_offset = le32(end + 16);
  out.records_start = tail_pos + i;
  const bool saturated = out.disk == 0xFFFF || out.directory_disk == 0xFFFF ||
                         le16(end + 10) == 0xFFFF || out.directory_size == 0xFFFFFFFF ||
                         out.directory_offset == 0xFFFFFFFF;
  // The 20-byte locator sits right before the end record and the 56-byte ZIP64 record right before
  // that. Unless both signatures match, the 32-bit values stay.
  if (saturated && out.records_start >= 20 + 56) {
    uint8_t loc[20];
    uint8_t rec[56];
    const uint64_t at = out.records_start;
    if (read_exactly(read_at, at - 20, loc, sizeof loc) && le32(loc) == zip_sig::kZip64Locator &&
        read_exactly(read_at, at - 20 - 56, rec, sizeof rec) && le32(rec) == zip_sig::kZip64End) {
      out.disk = le32(rec + 16);
      out.directory_disk = le32(rec + 20);
      out.directory_size = le64(rec + 40);
      out.directory_offset = le64(rec + 48);
      // Moved back to the ZIP64 record, since `find_directory` takes this as the directory's end.
      out.records_start = at - 20 - 56;
    }
  }
  return out;
}

bool zip_names_hold_nul(const ReadAt& read_at, uint64_t size) {
  const auto dir = find_directory(read_at, size);
  if (!dir) return false;
  Cursor cursor(read_at, dir->offset + dir->size);
  std::vector<uint8_t> local_name;
  for (uint64_t pos = dir->offset; pos < dir->offset + dir->size;) {
    const uint8_t* e = cursor.at(pos, 46);
    if (e == nullptr || le32(e) != zip_sig::kDirectoryEntry) return false;
    const size_t name_len = le16(e + 28);
    const size_t extra_len = le16(e + 30);
    const size_t comment_len = le16(e + 32);
    // May refill the window and invalidate `e`, so the three lengths were copied out first.
    const uint8_t* rest = cursor.at(pos, 46 + name_len + extra_len);
    if (rest == nullptr) return false;
    if (holds_nul(rest + 46, name_len)) return true;
    const auto local = local_offset(rest, rest + 46 + name_len, extra_len);
    // Advanced before the `continue`s below, so a skipped entry can't stall the loop.
    pos += 46 + name_len + extra_len + comment_len;
    if (!local) continue;
    uint8_t h[30];
    if (!read_exactly(read_at, dir->shift + *local, h, sizeof h) || le32(h) != zip_sig::kLocal)
      continue;
    local_name.resize(le16(h + 26));
    if (read_exactly(read_at, dir->shift + *local + 30, local_name.data(), local_name.size()) &&
        holds_nul(local_name.data(), local_name.size()))
      return true;
  }
  return false;
}

}  // namespace ovik
