// The folder watcher: text files of links dropped into watched folders go to the link grabber,
// one package per file named after it, and are then moved aside, into "added" when the grabber
// took them, into "failed" with a reason file when it did not. A file is taken only once two
// looks in a row saw the same size and time, so a file still being written waits.
//
// Runs on its own thread, which alone owns the watcher's memory (no lock). It reads the list of
// folders from the store and never writes it; it never enters subfolders, never follows symbolic
// links, never overwrites a file (moved files and reason files take free names) and never reads
// more than 5 MiB of a file. Its failures reach nobody but the reason files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/event_sink.hpp"
#include "grabber/intake.hpp"
#include "store/db.hpp"

namespace ovik {

inline constexpr uint64_t kLinkFileCap = 5 * 1024 * 1024;

// What the listing says of a file; equal stamps mean an unchanged file.
struct FileStamp {
  std::filesystem::file_time_type::rep write_time = 0;
  uintmax_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

// One folder's files at the previous look, by full path.
using FolderMemory = std::unordered_map<std::string, FileStamp>;

// links, txt, url, lst, htm or html after the name's last dot, in any letter case; a name that
// begins with its only dot has no extension.
bool is_link_file_name(std::string_view name);

// The regular link files directly in `folder` that the previous look saw with the stamp they
// have now, in listing order. `memory` becomes what this look saw; a folder that cannot be listed
// gives nothing and leaves it as it was.
std::vector<std::filesystem::path> scan_watch_folder(FolderMemory& memory,
                                                     const std::filesystem::path& folder);

// At most `limit` bytes of the file, read in pieces whatever its size claims; the system's
// error text when it cannot be opened or read.
Result<std::string> read_at_most(const std::filesystem::path& file, uint64_t limit);

// Reads the file (at most the cap and one byte more, so one that grew after its size was read is
// still refused), hands its text to the grabber as a package named by the file's stem and moves
// it into "added", or into "failed" with the reason. Returns the links added.
uint64_t take_link_file(const std::filesystem::path& file, const GrabberIntake& add);

// Moves the file into parent/`subfolder` (created when missing) under a free name: the name
// itself, else "stem (n).ext" from 2 upward. With `companion_ext`, the name with its extension
// replaced by that one must be free as well (the reason file that goes beside it). Nothing on
// any failure.
std::optional<std::filesystem::path> move_into_subfolder(
    const std::filesystem::path& file, std::string_view subfolder,
    std::optional<std::string_view> companion_ext = std::nullopt);

// Moves the file into "failed" and writes the reason and a line feed beside it, in the moved
// name with its extension replaced by "reason.txt". A failed move leaves the file where it is.
void reject_link_file(const std::filesystem::path& file, std::string_view reason);

// The watcher's memory and one look over every enabled folder; "folder:found" per folder that
// added links, with their sum.
class FolderWatcher {
 public:
  FolderWatcher(Db& db, EventSink& events, GrabberIntake add)
      : db_(db), events_(events), add_(std::move(add)) {}

  void look();

 private:
  Db& db_;
  EventSink& events_;
  GrabberIntake add_;
  std::map<std::string, FolderMemory> memory_;  // by the folder's path as stored
};

// Every 2 s a look (the first 2 s after the start), until `stop`.
void folder_watch_loop(FolderWatcher& watcher, Clock& clock, std::stop_token stop);

}  // namespace ovik
