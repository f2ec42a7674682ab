#include "archive/rar_headers.hpp"
#include "archive/little_endian.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace ovik {

namespace {

using archive_bytes::le16;
using archive_bytes::le32;

constexpr int kMaxBlocks = 100000;
constexpr uint64_t kMaxHeader = 2u << 20;

class File {
 public:
  explicit File(const std::filesystem::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Bytes read at `pos` (fewer at the end of the file), -1 on failure.
  ssize_t read(void* buf, size_t n, uint64_t pos) const {
    return ::pread(fd_, buf, n, static_cast<off_t>(pos));
  }

 private:
  int fd_;
};

bool read_vint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  v = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    const uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// RAR 5: CRC32, header size (vint), then type, flags, [extra size], [data size] and the fields
// of the type; the extra area closes the header.
RarFacts walk_rar5(const File& f) {
  RarFacts out;
  bool last_file_continues = false;
  uint64_t pos = 8;
  std::vector<uint8_t> header;
  for (int blocks = 0; blocks < kMaxBlocks; ++blocks) {
    uint8_t head[14];
    const ssize_t got = f.read(head, sizeof head, pos);
    if (got < 6) {
      out.more_volumes = got == 0 && last_file_continues;  // the end, without an end record
      return out;
    }
    const uint8_t* p = head + 4;
    uint64_t size = 0;
    if (!read_vint(p, head + got, size) || size == 0 || size > kMaxHeader) return out;
    const uint64_t body = pos + static_cast<uint64_t>(p - head);
    header.resize(size);
    if (f.read(header.data(), size, body) != static_cast<ssize_t>(size)) return out;
    const uint8_t* h = header.data();
    const uint8_t* end = h + size;
    uint64_t type = 0, flags = 0, extra = 0, data = 0;
    if (!read_vint(h, end, type) || !read_vint(h, end, flags)) return out;
    if ((flags & 1) && !read_vint(h, end, extra)) return out;
    if ((flags & 2) && !read_vint(h, end, data)) return out;
    if (type == 4) {  // archive encryption header: every later header is encrypted
      out.encrypted = true;
      return out;
    }
    if (type == 5) {  // end of archive; flag 1: a volume that is not the last
      uint64_t end_flags = 0;
      out.more_volumes = read_vint(h, end, end_flags) && (end_flags & 1);
      return out;
    }
    if (type == 2) last_file_continues = (flags & 0x10) != 0;  // data goes on in the next volume
    if ((type == 2 || type == 3) && extra > 0 && extra <= size) {
      const uint8_t* x = header.data() + size - extra;
      while (x < end) {
        uint64_t rec_size = 0, rec_type = 0;
        const uint8_t* rec = x;
        if (!read_vint(rec, end, rec_size)) break;
        const uint8_t* next = rec + rec_size;
        if (!read_vint(rec, end, rec_type)) break;
        if (type == 2 && rec_type == 1) out.encrypted = true;  // a file encryption record
        x = next;
      }
    }
    pos = body + size + data;
  }
  return out;
}

// RAR 4: CRC16, type, flags, size (16 bits each but the type), then an added size when flag
// 0x8000 is set (a file's packed size, whose high half follows at 32 when flag 0x100 is set).
RarFacts walk_rar4(const File& f) {
  RarFacts out;
  bool last_file_continues = false;
  uint64_t pos = 7;
  for (int blocks = 0; blocks < kMaxBlocks; ++blocks) {
    uint8_t h[36] = {};
    const ssize_t got = f.read(h, sizeof h, pos);
    if (got < 7) {
      out.more_volumes = got == 0 && last_file_continues;
      return out;
    }
    const uint8_t type = h[2];
    const uint32_t flags = le16(h + 3);
    const uint32_t size = le16(h + 5);
    if (size < 7) return out;
    const bool sized = (flags & 0x8000) || type == 0x74 || type == 0x7a;  // files always are
    uint64_t added = sized && got >= 11 ? le32(h + 7) : 0;
    if (type == 0x73 && (flags & 0x0080)) {  // main header: every later header is encrypted
      out.encrypted = true;
      return out;
    }
    if (type == 0x74) {  // file
      if (flags & 0x0004) out.encrypted = true;
      last_file_continues = (flags & 0x0002) != 0;
      if ((flags & 0x0100) && got >= 36) added |= static_cast<uint64_t>(le32(h + 32)) << 32;
    }
    if (type == 0x7b) {  // end of archive; flag 1: another volume follows
      out.more_volumes = (flags & 0x0001) != 0;
      return out;
    }
    pos += size + added;
  }
  return out;
}

}  // namespace

RarFacts read_rar_facts(const std::filesystem::path& file) {
  const File f(file);
  if (!f.ok()) return {};
  static constexpr uint8_t kRar5[8] = {0x52, 0x61, 0x72, 0x21, 0x1a, 0x07, 0x01, 0x00};
  static constexpr uint8_t kRar4[7] = {0x52, 0x61, 0x72, 0x21, 0x1a, 0x07, 0x00};
  uint8_t sig[8] = {};
  const ssize_t got = f.read(sig, sizeof sig, 0);
  if (got == 8 && std::memcmp(sig, kRar5, 8) == 0) return walk_rar5(f);
  if (got >= 7 && std::memcmp(sig, kRar4, 7) == 0) return walk_rar4(f);
  return {};
}

}  // namespace ovik
