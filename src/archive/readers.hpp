// The format readers of one extraction attempt. Each opens its parts, writes every entry under
// the context's work folder through entry_paths and returns success or the failure's class.
// libarchive reads ZIP (ZipCrypto and AES entries, zstd and the other methods, numbered splits),
// RAR 4 and 5 with their volumes, tar and the gzip, bzip2 and xz streams; every 7z is decoded by
// the 7zz program (sevenzip_program.hpp), the password on its standard input, and written here.
//
// What no reader ever creates: symbolic or hard links, devices, FIFOs, sockets. Link entries of
// every format are skipped. Every reader runs on the job's thread and blocks on file work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/entry_paths.hpp"

namespace ovik {

// Where a seek from `position` in a stream of `total` bytes lands (whence: SEEK_SET, SEEK_CUR
// or SEEK_END); a position below 0 is clamped to 0.
uint64_t seek_position(uint64_t position, uint64_t total, int64_t offset, int whence);

// One seekable stream over the parts of a numbered split, in list order. Parts stay open for
// the reader's life. Reads never span two parts.
class SplitPartReader {
 public:
  // Fails with io_error_class of the first part that can't be opened or measured.
  static Extracted<SplitPartReader> open(const std::vector<std::filesystem::path>& parts);
  SplitPartReader(SplitPartReader&&) noexcept;
  SplitPartReader& operator=(SplitPartReader&&) = delete;
  ~SplitPartReader();

  // Bytes read into `buf` from the current position, 0 at or past the end; -1 with errno set.
  int64_t read(void* buf, size_t size);
  // whence: SEEK_SET, SEEK_CUR or SEEK_END; a position below 0 is clamped to 0.
  uint64_t seek(int64_t offset, int whence);
  uint64_t total() const { return total_; }
  // Where part `i` begins in the joined stream.
  uint64_t part_start(size_t i) const { return parts_.at(i).start; }

 private:
  struct Part {
    int fd;
    uint64_t start;
    uint64_t size;
  };
  SplitPartReader() = default;
  std::vector<Part> parts_;
  uint64_t position_ = 0;
  uint64_t total_ = 0;
};

enum class TarStream { Plain, Gzip, Bzip2, Xz };

Extracted<void> extract_zip(ExtractContext& ctx, const std::vector<std::filesystem::path>& parts,
                            bool numbered_split);
// Through the program `sevenzip_program` (7zz); see sevenzip_program.hpp.
Extracted<void> extract_sevenz(ExtractContext& ctx, const std::vector<std::filesystem::path>& parts,
                               bool numbered_split, const std::string& sevenzip_program);
// Encrypted RAR (data or headers) has no reader here: Unsupported.
Extracted<void> extract_rar(ExtractContext& ctx, const std::vector<std::filesystem::path>& parts);
Extracted<void> extract_tar(ExtractContext& ctx, const std::vector<std::filesystem::path>& parts,
                            TarStream stream);
// Decompresses the first part into one file named after the set.
Extracted<void> extract_stream(ExtractContext& ctx, const std::vector<std::filesystem::path>& parts,
                               const std::string& set_name, TarStream compression);

}  // namespace ovik
