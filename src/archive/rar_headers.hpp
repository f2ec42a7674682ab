// What the block headers of one RAR 4 or RAR 5 file say, read without decoding anything:
// whether it holds encrypted files or encrypted headers (libarchive lists RAR 5 encrypted
// entries without saying so and can decrypt neither version), and whether it is a volume that
// another volume follows (libarchive, given a set whose last volume is missing, only reports
// data cut short). Reads at most 100,000 headers of at most 2 MiB each; runs on the caller's
// thread and blocks on the file.
#pragma once

#include <filesystem>

namespace ovik {

struct RarFacts {
  bool encrypted = false;     // an encrypted file, or every header after the first encrypted
  bool more_volumes = false;  // the file ends a volume that another one continues
};

// Never fails: a file that isn't RAR, can't be read or whose headers break off tells what was
// read up to there, and says "more volumes" only from an end record or, when it has none, from
// a last file continued in the next volume.
RarFacts read_rar_facts(const std::filesystem::path& file);

}  // namespace ovik
