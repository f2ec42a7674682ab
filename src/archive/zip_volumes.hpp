// A ZIP written across volumes: name.z01, name.z02, ... hold the first disks and name.zip the
// last, with the central directory. The set is the .zip alone, so its reader finds the volumes
// beside it, by the names of the disks its directory counts. SpannedZip shows them as one
// ordinary ZIP: the volumes joined in disk order, followed by the central directory rewritten so
// that every offset counts from the start of the joined bytes and every disk number is 0. The
// data itself is read from the volumes as it stands; nothing is copied or written.
//
// Never opens a file outside the .zip's own folder, and only those named as its volumes.
// Runs on the caller's thread; blocks on file reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "archive/entry_paths.hpp"
#include "archive/readers.hpp"

namespace ovik {

class SpannedZip {
 public:
  // The central directory of a spanned ZIP is held in memory to be rewritten; one larger than
  // this (some 700,000 entries) is refused as Unsupported.
  static constexpr uint64_t kMaxDirectoryBytes = uint64_t{32} << 20;
  // More volumes than split archivers number (.z01 to .z999) are refused as Unsupported.
  static constexpr uint32_t kMaxVolumes = 1000;

  // The joined archive, or nothing when `last` is not a spanned ZIP (its end records say it is
  // on one disk, or it has none: the reader judges it). Fails with MissingPart when a volume of
  // an earlier disk isn't beside it, Damaged when the directory doesn't fit the volumes (an
  // offset past a volume, a disk it doesn't have, a broken entry), Unsupported past the limits
  // above, and with io_error_class of a volume that can't be opened or read.
  static Extracted<std::optional<SpannedZip>> open(const std::filesystem::path& last);

  // Reads and seeks as a file of total() bytes would; reads never span two volumes.
  int64_t read(void* buf, size_t size);
  uint64_t seek(int64_t offset, int whence);
  uint64_t total() const { return data_end_ + tail_.size(); }

  // The volumes before the last, in disk order.
  const std::vector<std::filesystem::path>& earlier_volumes() const { return earlier_; }

 private:
  SpannedZip(SplitPartReader joined, std::vector<std::filesystem::path> earlier, uint64_t data_end,
             std::vector<uint8_t> tail)
      : joined_(std::move(joined)),
        earlier_(std::move(earlier)),
        data_end_(data_end),
        tail_(std::move(tail)) {}

  SplitPartReader joined_;  // every volume, the last one included
  std::vector<std::filesystem::path> earlier_;
  uint64_t data_end_;          // the joined bytes shown: everything before the directory
  std::vector<uint8_t> tail_;  // the rewritten directory and end records
  uint64_t position_ = 0;
};

}  // namespace ovik
