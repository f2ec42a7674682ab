// The 7zz program, for encrypted 7z archives only. It is started with an argument vector (never
// a shell), the archive path after "--", and the password on its standard input: a password
// never appears in a process's arguments or environment. Its output goes straight into the work
// folder; afterwards every symbolic link, hard link and special file it made there is removed
// and the written bytes are held against the size limit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "archive/entry_paths.hpp"

namespace ovik {

// Unpacks `first_part` (a numbered split's first part opens the rest) into the context's work
// folder with the context's password. The entries are listed first, with the password: a name
// that safe_entry_path refuses fails with UnsafePath and a total above the size limit with
// TooLarge, before anything is written. `total`, when known without the password, is used as is.
Extracted<void> run_sevenzip_program(ExtractContext& ctx, const std::string& program,
                                     const std::filesystem::path& first_part,
                                     std::optional<uint64_t> total);

// The class of a failed run from its standard error; exposed for tests.
ExtractError sevenzip_failure_class(const std::string& stderr_text, bool opened);

}  // namespace ovik
