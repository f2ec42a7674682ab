/*
 * Opens the store of downloads at start-up and turns each way that can fail into a sentence for
 * the person. open_store_for_startup leads: it opens the store, reports a wait through the
 * callbacks of StoreStartup, and for a damaged or empty store asks whether to begin anew. On a yes
 * it moves the old files to a time-stamped name and opens once more. The sentence and name
 * builders only format text; what leaves here as an error is either a trouble sentence or the
 * failure of the move.
 */
#include "app/setup_store.hpp"

#include <ctime>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ovik::app {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) {
  return path.string();
}

// The failure as every store error reads ("Database error: " and SQLite's text, or what the
// check found).
std::string failure_detail(const StoreOpenFailure& failure) {
  return failure.error.message();
}

}  // namespace

std::string store_trouble_sentence(const StoreOpenFailure& failure, const fs::path& path) {
  switch (failure.trouble) {
    case StoreTrouble::Damaged:
      return fmt::format(
          "OVIK's store of downloads at {} is damaged ({}). OVIK hasn't changed it; move it "
          "away or restore a copy to start again.",
          shown(path), failure_detail(failure));
    case StoreTrouble::Foreign:
      return fmt::format(
          "The file at {} belongs to another program, so OVIK left it as it is. Move it away, "
          "or start OVIK with DOWNLOADER_DATA_DIR set to another folder.",
          shown(path));
    case StoreTrouble::Locked:
      return fmt::format(
          "Another program is still using OVIK's store of downloads at {} ({}). Close it, or "
          "the other copy of OVIK, and start OVIK again.",
          shown(path), failure_detail(failure));
    case StoreTrouble::DiskFull:
      return fmt::format(
          "The disk that holds OVIK's store of downloads at {} is full ({}). Free some space on "
          "it and start OVIK again.",
          shown(path), failure_detail(failure));
    case StoreTrouble::Empty:
      return fmt::format(
          "OVIK's store of downloads at {} is empty (0 bytes): the downloads, links and settings "
          "it held are gone. OVIK hasn't changed it; restore a copy, or move it away to start "
          "with a new store.",
          shown(path));
    // Falls to the general sentence after the switch. With no default label, a compiler that
    // checks enum switches can point out a new kind of trouble that has no sentence yet.
    case StoreTrouble::Unopenable:
      break;
  }
  return fmt::format("OVIK couldn't open its store of downloads at {} ({}).", shown(path),
                     failure_detail(failure));
}

std::string already_running_sentence(const fs::path& path) {
  return fmt::format(
      "OVIK is already running with its store of downloads at {}. Switch to the OVIK that is "
      "open, or quit it before starting OVIK again.",
      shown(path));
}

std::string store_waiting_sentence(const fs::path& path) {
  return fmt::format(
      "Another program is using OVIK's store of downloads at {}. OVIK waits for it to let go…",
      shown(path));
}

std::string damaged_store_question(const StoreOpenFailure& failure, const fs::path& path,
                                   const fs::path& aside) {
  // Being empty is the whole finding, so the failure's detail is left out here. The new name is
  // given without its folder in both questions, because "beside it" already places it.
  if (failure.trouble == StoreTrouble::Empty)
    return fmt::format(
        "OVIK's store of downloads at {} is empty (0 bytes): the downloads, links and settings "
        "it held are gone. OVIK hasn't changed it. You can start with a new, empty store; the "
        "empty file is then kept beside it as {}.",
        shown(path), aside.filename().string());
  return fmt::format(
      "OVIK's store of downloads at {} is damaged ({}). OVIK hasn't changed it. You can start "
      "with a new, empty store; the damaged one is then kept beside it as {}.",
      shown(path), failure_detail(failure), aside.filename().string());
}

// Milliseconds are cut off by the division: 1999 ms counts as second 1. Two calls within one
// second therefore give the same name, and it is set_damaged_store_aside that refuses a name
// already taken.
fs::path damaged_store_name(const fs::path& path, int64_t epoch_ms, std::string_view word) {
  const std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm local{};
  // Fills the caller's own struct; plain localtime would hand out a buffer shared by all threads.
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  fs::path aside = path;
  // Appends to the text of the name without a separator, so the result stays in the store's folder
  // and a rename to it doesn't cross file systems.
  aside += fmt::format(".{}-{}", word, stamp);
  return aside;
}

Status set_damaged_store_aside(const fs::path& path, const fs::path& aside) {
  std::vector<std::pair<fs::path, fs::path>> moves;
  for (const char* suffix : {"-wal", "-shm", ""}) {
    fs::path from = path, to = aside;
    from += suffix;
    to += suffix;
    // A missing file reads as "not found" with its error set: only the type counts here.
    std::error_code ignored, ec;
    // A store without a log simply has fewer files to move. symlink_status looks at the link
    // itself, so a link whose target is gone still counts as present.
    if (!fs::exists(fs::symlink_status(from, ignored))) continue;
    // rename would silently replace an existing file on POSIX, so a taken name is turned into an
    // error by hand and goes the same way as a failed rename.
    if (fs::exists(fs::symlink_status(to, ignored)))
      ec = std::make_error_code(std::errc::file_exists);
    else
      fs::rename(from, to, ec);
    if (ec) {
      // Undone in reverse order. Errors on the way back are dropped, since the sentence reports
      // the failure that began it.
      for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
        std::error_code back;
        fs::rename(it->second, it->first, back);
      }
      return fail(AppError::other(fmt::format(
          "OVIK couldn't set the damaged store aside as {}: {}.", shown(to), ec.message())));
    }
    moves.emplace_back(std::move(from), std::move(to));
  }
  return {};
}

Result<DbPtr> open_store_for_startup(const fs::path& path, const fs::path& download_root,
                                     StoreStartup& startup) {
  // Remembers that the wait was announced, so done_waiting runs only after a wait; an open that
  // succeeds at once closes no window.
  bool waiting = false;
  StoreOpenOptions options{.lock_wait = startup.lock_wait,
                           .while_waiting =
                               [&] {
                                 waiting = true;
                                 if (startup.waiting) startup.waiting(store_waiting_sentence(path));
                               },
                           .clock = startup.clock};
  // Used for both attempts, so the new store's opening can wait on a lock and report it just as
  // the first one does. The flag is reset for that second use.
  auto open = [&] {
    auto opened = open_database_checked(path, download_root, options);
    if (waiting && startup.done_waiting) startup.done_waiting();
    waiting = false;
    return opened;
  };
  auto opened = open();
  // A damaged store and an emptied one are kept as they are, beside the new one.
  const auto kept_beside = [](StoreTrouble t) {
    return t == StoreTrouble::Damaged || t == StoreTrouble::Empty;
  };
  // Offered once: if the second open fails too, even as damaged, its sentence ends start-up.
  // Without a callback to ask with, nothing is moved.
  if (!opened && kept_beside(opened.error().trouble) && startup.offer_new_store) {
    auto wall = startup.wall_clock ? startup.wall_clock : system_wall_clock();
    const fs::path aside = damaged_store_name(
        path, wall->now_ms(), opened.error().trouble == StoreTrouble::Empty ? "empty" : "damaged");
    // Set before the question because a no returns at once, with the sentence already seen. After
    // a yes it is cleared again: a failed move or a failed second open is news that the person
    // hasn't read.
    startup.told = true;
    if (!startup.offer_new_store(damaged_store_question(opened.error(), path, aside)))
      return fail(AppError::other(store_trouble_sentence(opened.error(), path)));
    startup.told = false;
    if (auto moved = set_damaged_store_aside(path, aside); !moved) return fail(moved.error());
    opened = open();
  }
  if (!opened) return fail(AppError::other(store_trouble_sentence(opened.error(), path)));
  return std::move(*opened);
}

}  // namespace ovik::app
