// The extraction job: unpacks one claimed archive set from start to end. It works out the kind,
// lines up the passwords to try, makes one attempt per password in a fresh work folder beside
// the archive (".ovq-extracting-{id}"), moves what the successful attempt produced into place
// without overwriting anything, keeps the password bookkeeping, deletes the parts when the
// setting asks for it and writes the set's final status. Runs on one thread and blocks on file
// work; it has no stop and always ends with "done", "failed" or "needs_password" stored (unless
// that last store write fails: the store's start-up recovery puts the set back to "waiting").
// Only the failure's code is stored: no reader text, entry name or password.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/engine.hpp"
#include "store/archives.hpp"

namespace ovik {

struct ExtractOptions {
  // The size limit is the larger of this and 200 times the parts' combined size.
  uint64_t min_size_limit = uint64_t{1} << 31;
  // The program that decodes every 7z archive.
  std::string sevenzip_program = "7zz";
  // Removes the emptied work folder after a merge; tests make it fail.
  std::function<std::error_code(const std::filesystem::path&)> remove_work_folder;
};

// max(floor, 200 x combined size), the product saturating at the largest 64-bit value.
uint64_t extraction_size_limit(uint64_t combined_part_bytes, uint64_t floor);

void extract_archive_set(Engine& engine, const ArchiveSet& set, const ExtractOptions& options = {});

}  // namespace ovik
