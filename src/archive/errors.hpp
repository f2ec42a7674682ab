// Extraction failure classes: every failure of an extraction attempt becomes one of eight
// classes, and only the class's code is stored. No reader message, entry name or path survives.
#pragma once

#include <string_view>

#include "store/archives.hpp"

namespace ovik {

enum class ExtractError {
  WrongPassword,  // a password is needed, or the one tried was refused
  MissingPart,    // a part or volume of the set is not there
  Damaged,        // broken data or structure, a checksum or CRC failure, an unexpected end
  DiskFull,       // no space left, or a quota exceeded
  UnsafePath,     // an entry would leave the work folder
  TooLarge,       // the attempt would write more than its size limit
  Unsupported,    // the archive, or a method in it, can't be read
  Io,             // any other file-system or reader failure
};

// The stored error word ("wrong_password", ...).
std::string_view extract_error_code(ExtractError e);
// NeedsPassword for WrongPassword, Failed for every other class.
ArchiveSetStatus extract_error_status(ExtractError e);

// By errno: ENOENT -> MissingPart, EILSEQ/EBADMSG (invalid data) -> Damaged, ENOSPC/EDQUOT ->
// DiskFull, anything else -> Io.
ExtractError io_error_class(int err);
// A failure while reading an entry's data: a message naming a password -> WrongPassword, one
// naming a checksum or CRC -> Damaged, else io_error_class(err).
ExtractError read_error_class(std::string_view message, int err);

}  // namespace ovik
