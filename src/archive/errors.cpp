/*
 * Sorts the ways an extraction can go wrong into a few classes, and turns a class into the word
 * and the set status that the job stores. Errno values and reader messages enter through the two
 * classifiers at the end.
 */
#include "archive/errors.hpp"

#include <cerrno>
#include <string>

#include "net/accounts.hpp"

namespace ovik {

std::string_view extract_error_code(ExtractError e) {
  switch (e) {
    case ExtractError::WrongPassword:
      return "wrong_password";
    case ExtractError::MissingPart:
      return "missing_part";
    case ExtractError::Damaged:
      return "damaged";
    case ExtractError::DiskFull:
      return "disk_full";
    case ExtractError::UnsafePath:
      return "unsafe_path";
    case ExtractError::TooLarge:
      return "too_large";
    case ExtractError::Unsupported:
      return "unsupported";
    case ExtractError::Io:
      return "io";
  }
  // Reached only by a value outside the enum. With no default case above, a compiler can warn
  // about a class that has no word.
  return "io";
}

ArchiveSetStatus extract_error_status(ExtractError e) {
  return e == ExtractError::WrongPassword ? ArchiveSetStatus::NeedsPassword
                                          : ArchiveSetStatus::Failed;
}

ExtractError io_error_class(int err) {
  switch (err) {
    case ENOENT:
      return ExtractError::MissingPart;
    case EILSEQ:
    case EBADMSG:
      return ExtractError::Damaged;
    case ENOSPC:
    case EDQUOT:
      return ExtractError::DiskFull;
    default:
      return ExtractError::Io;
  }
}

ExtractError read_error_class(std::string_view message, int err) {
  const std::string lower = ascii_lower(message);
  // Text goes before errno and passwords before checksums: "CRC failed, wrong password?" gives
  // WrongPassword, so the job tries its next candidate instead of stopping.
  if (lower.find("password") != std::string::npos || lower.find("passphrase") != std::string::npos)
    return ExtractError::WrongPassword;
  if (lower.find("checksum") != std::string::npos || lower.find("crc") != std::string::npos)
    return ExtractError::Damaged;
  return io_error_class(err);
}

}  // namespace ovik
