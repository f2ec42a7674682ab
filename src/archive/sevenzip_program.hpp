// The 7zz program reads every 7z archive: it decodes every method and filter 7-Zip writes
// (Deflate64, the ARM64 and RISC-V filters, AES) and decodes big archives on several threads.
// It is started with an argument vector (never a shell), the archive type forced and the path
// after "--", the password on its standard input: a password never appears in a process's
// arguments or environment.
//
// 7zz never writes to the disk here. It lists the entries, then decodes them to its standard
// output in the listing's order, and OVIK writes each entry through entry_paths (names checked,
// no link followed, the size limit counted chunk by chunk). Links are left out as in every other
// reader. When a limit or a failure ends the attempt, the program is killed at once.
#pragma once

#include <filesystem>
#include <string>

#include "archive/entry_paths.hpp"

namespace ovik {

// Unpacks `first_part` into the context's work folder with the context's password; a numbered
// split (name.7z.001) is read through its first part, which opens the rest. Every name is checked
// and the listed sizes are held against the size limit before anything is written.
Extracted<void> run_sevenzip_program(ExtractContext& ctx, const std::string& program,
                                     const std::filesystem::path& first_part, bool numbered_split);

// The class of a failed run from its standard error. `extracting` is set after the listing
// worked; a data error then means a wrong password when one was tried.
ExtractError sevenzip_failure_class(const std::string& stderr_text, bool extracting,
                                    bool password_tried);

}  // namespace ovik
