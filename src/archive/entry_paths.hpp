// Entry paths and file writing, shared by every reader. An entry name from inside an archive
// becomes a path under the attempt's work folder or is refused; entry data is written under the
// attempt's size limit while bytes are counted and progress handed on. Knows no archive format.
//
// Invariants: nothing is ever written outside the work folder. Every folder below it is opened
// component by component with O_NOFOLLOW, so no parent is created or entered through a symbolic
// link, and files are created afresh (O_EXCL after removing an earlier entry's file) with
// O_NOFOLLOW, so no write ever goes through a link of any kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/errors.hpp"
#include "core/clock.hpp"

namespace ovik {

template <typename T>
using Extracted = std::expected<T, ExtractError>;

// (bytes written, total when the format knows it).
using ProgressHook = std::function<void(uint64_t, std::optional<uint64_t>)>;

// One attempt's state, made afresh for every attempt and shared by its readers. Used on the
// job's thread only.
class ExtractContext {
 public:
  // Opens the work folder (which must exist and not be a link). Fails with Io.
  static Extracted<std::unique_ptr<ExtractContext>> open(std::filesystem::path work_folder,
                                                         std::optional<std::string> password,
                                                         uint64_t size_limit, ProgressHook hook,
                                                         std::shared_ptr<Clock> clock);
  ~ExtractContext();
  ExtractContext(const ExtractContext&) = delete;
  ExtractContext& operator=(const ExtractContext&) = delete;

  const std::filesystem::path& work_folder() const { return work_folder_; }
  const std::optional<std::string>& password() const { return password_; }
  uint64_t size_limit() const { return size_limit_; }
  uint64_t bytes_written() const { return bytes_written_; }
  std::optional<uint64_t> total() const { return total_; }
  void set_total(std::optional<uint64_t> t) { total_ = t; }

  // Counts bytes written by a reader that writes on its own (no limit check) and hands on
  // progress when more than 200 ms have passed since the last hand-over.
  void add_written(uint64_t n);
  // Hands on progress when more than 200 ms have passed since the last time.
  void maybe_report();

  // Files beside the set's parts that the reader read the archive from as well (the earlier
  // volumes of a spanned ZIP): they go with the parts when the parts are deleted.
  const std::vector<std::filesystem::path>& other_volumes() const { return other_volumes_; }
  void set_other_volumes(std::vector<std::filesystem::path> v) { other_volumes_ = std::move(v); }

  // The work folder's descriptor, for the *at() calls below.
  int work_fd() const { return work_fd_; }

 private:
  ExtractContext() = default;
  std::filesystem::path work_folder_;
  std::optional<std::string> password_;
  uint64_t size_limit_ = 0;
  uint64_t bytes_written_ = 0;
  std::optional<uint64_t> total_;
  ProgressHook hook_;
  std::shared_ptr<Clock> clock_;
  Clock::time_point last_hook_{};
  int work_fd_ = -1;
  std::vector<std::filesystem::path> other_volumes_;

  friend Extracted<void> copy_entry_to_file(
      ExtractContext&, const std::function<Extracted<size_t>(std::span<char>)>&,
      const std::filesystem::path&);
};

// The target of an entry name under `work_folder`: backslashes count as "/", empty and "."
// parts are skipped, every other part goes through sanitize_file_name. None when no part is
// left (the entry is skipped). UnsafePath for "..", a part holding ":" or NUL, a part the path
// parser reads as a root or prefix, or a name starting with "/". No normalisation: a/../b fails.
Extracted<std::optional<std::filesystem::path>> safe_entry_path(
    const std::filesystem::path& work_folder, std::string_view name);

// Reads the entry through `read` (0 bytes ends it) in 256 KiB chunks into `target` (a path under
// the context's work folder from safe_entry_path), creating missing parents. Fails with TooLarge
// as soon as the attempt's bytes would pass the size limit, writing nothing of that chunk; with
// the reader's class for a read failure; with io_error_class for folder, file and write
// failures, UnsafePath when a parent is a symbolic link. A partly written file stays.
Extracted<void> copy_entry_to_file(ExtractContext& ctx,
                                   const std::function<Extracted<size_t>(std::span<char>)>& read,
                                   const std::filesystem::path& target);

// Creates `target` (under the work folder) and its missing parents, never through a link.
Extracted<void> make_entry_folder(ExtractContext& ctx, const std::filesystem::path& target);

// A path in `folder` that doesn't exist yet: the sanitized name ("extracted" when nothing is
// left), else the name followed by " (2)", " (3)", ... after the whole name.
std::filesystem::path free_target_path(const std::filesystem::path& folder, std::string_view name);

}  // namespace ovik
