// The folder watcher: text files of links dropped into watched folders go to the link grabber,
// one package per file named after it, and are then moved aside, into "added" when the grabber
// took them, into "failed" with a reason file when it did not. A file is taken only once two
// looks in a row saw the same size and time, so a file still being written waits.
//
// Runs on its own thread, which alone owns the watcher's memory (no lock). It reads the list of
// folders from the store and never writes it; it never enters subfolders, never follows a
// symbolic link below a watched folder (whoever can write a shared folder must not choose where
// we move or write), never overwrites a file (moved files and reason files take free names) and
// never reads more than 5 MiB of a file. Its failures reach the reason files, and a file that
// cannot be moved aside a line on standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/event_sink.hpp"
#include "grabber/intake.hpp"
#include "store/db.hpp"

namespace ovik {

inline constexpr uint64_t kLinkFileCap = 5 * 1024 * 1024;

// An open folder: the watched folder, or "added" or "failed" inside it. Everything a look does
// (listing, reading, moving, writing reason files) goes through these handles, relative to the
// folder, so a link planted below the watched folder is never followed. Move-only; closes on
// destruction.
class FolderHandle {
 public:
  // The watched folder as the person named it (links on that path are theirs to choose). The
  // system's error text when it is no folder or cannot be opened.
  static Result<FolderHandle> open(const std::filesystem::path& folder);
  // `name` directly in `parent`, created when missing; a symbolic link of that name (to anywhere)
  // is refused, as is anything that is not a folder.
  static Result<FolderHandle> open_subfolder(const FolderHandle& parent, std::string_view name);

  FolderHandle(FolderHandle&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  FolderHandle& operator=(FolderHandle&& o) noexcept;
  ~FolderHandle();

  int fd() const { return fd_; }
  // For messages only: never reopened by name.
  const std::filesystem::path& path() const { return path_; }

 private:
  FolderHandle(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// What the listing says of a file; equal stamps mean an unchanged file.
struct FileStamp {
  int64_t write_time_ns = 0;
  uint64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

// One folder's files at the previous look, by name within the folder.
using FolderMemory = std::unordered_map<std::string, FileStamp>;

// links, txt, url, lst, htm or html after the name's last dot, in any letter case; a name that
// begins with its only dot has no extension.
bool is_link_file_name(std::string_view name);

// The names of the regular link files directly in `folder` (links are not files here) that the
// previous look saw with the stamp they have now, in listing order. `memory` becomes what this
// look saw; a folder that cannot be listed gives nothing and leaves it as it was.
std::vector<std::string> scan_watch_folder(FolderMemory& memory, const FolderHandle& folder);

// At most `limit` bytes from the open file, read in pieces whatever its size claims; the
// system's error text when it cannot be read.
Result<std::string> read_at_most(int fd, uint64_t limit);

// Opens `name` in the folder without following a link and only when it is a regular file, reads
// it (at most the cap and one byte more, so one that grew after its size was read is still
// refused), hands its text to the grabber as a package named by the file's stem and moves it into
// "added", or into "failed" with the reason. Returns the links added.
uint64_t take_link_file(const FolderHandle& folder, const std::string& name,
                        const GrabberIntake& add);

// A file moved aside: the subfolder it went into, held open, and its name there.
struct MovedFile {
  FolderHandle folder;
  std::string name;
};

// Moves `name` into `subfolder` of `folder` (created when missing) under a free name: the name
// itself, else "stem (n).ext" from 2 upward, never replacing anything. With `companion_ext`, the
// name with its extension replaced by that one must be free as well (the reason file that goes
// beside it). A subfolder that is a symbolic link or no folder, or a move that fails, leaves the
// file where it is, with one line on standard error.
std::optional<MovedFile> move_into_subfolder(
    const FolderHandle& folder, const std::string& name, std::string_view subfolder,
    std::optional<std::string_view> companion_ext = std::nullopt);

// Moves the file into "failed" and writes the reason and a line feed beside it, in the moved
// name with its extension replaced by "reason.txt" (a new file, never one that is there, never
// through a link). A failed move leaves the file where it is.
void reject_link_file(const FolderHandle& folder, const std::string& name, std::string_view reason);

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
