// Entry names of a ZIP as they are stored, NUL bytes included. libarchive cuts a name at its
// first NUL, so "evil.txt\0.jpg" would come out as "evil.txt"; such a name is refused instead.
// Walks the central directory (ZIP64 included) and the local header each entry points to; reads
// through `read_at`, so a numbered split is read as one stream. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>

namespace ovik {

// Reads up to `n` bytes at `offset` into `buf`; the count read (short only at the end), -1 on
// failure.
using ReadAt = std::function<int64_t(uint64_t offset, void* buf, size_t n)>;

// Whether a name in the central directory or in a local header holds a NUL byte. A structure
// that can't be walked (no end record, offsets outside the file) answers false and is left to
// the reader, which refuses it as damaged.
bool zip_names_hold_nul(const ReadAt& read_at, uint64_t size);

}  // namespace ovik
