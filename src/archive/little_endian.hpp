#pragma once

#include <cstdint>

namespace ovik::archive_bytes {

// Unsigned little-endian numbers as archive headers store them; `p` holds at least the width.
inline uint32_t le16(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}
inline uint32_t le32(const uint8_t* p) {
  return le16(p) | le16(p + 2) << 16;
}
inline uint64_t le64(const uint8_t* p) {
  return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

}  // namespace ovik::archive_bytes
