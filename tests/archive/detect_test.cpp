/*
 * Feeds lists of path strings to detect_archive_sets and compares the sets that come back with
 * expected ones; the test creates no files, so names alone decide. A small adapter turns each
 * returned set into plain strings, and a table test compares whole vectors, which makes the order
 * of the sets, and of the parts inside a set, part of what is checked. A second test calls
 * strip_archive_suffix directly with a suffix list of its own.
 */
#include "archive/detect.hpp"

#include <gtest/gtest.h>

namespace ovik {
namespace {

namespace fs = std::filesystem;

struct Expected {
  std::string kind;
  std::string name;
  std::vector<std::string> parts;
  // Compares kind, name and parts; EXPECT_EQ on vectors of Expected needs it.
  bool operator==(const Expected&) const = default;
};

// Keeps the order detect_archive_sets returned and sorts nothing, so a wrong order fails the
// comparison.
std::vector<Expected> detect(const std::vector<std::string>& paths) {
  std::vector<fs::path> in(paths.begin(), paths.end());
  std::vector<Expected> out;
  for (const auto& s : detect_archive_sets(in)) {
    // The kind goes through stored_kind before it becomes text, so the table names stored kinds:
    // logs.tar.bz2 is expected as "bz2", Data.TAR.GZ as "tgz".
    Expected e{std::string(kArchiveSetKinds.text(stored_kind(s.kind))), s.name, {}};
    for (const auto& p : s.parts) e.parts.push_back(p.string());
    out.push_back(e);
  }
  return out;
}

struct Case {
  const char* what;
  std::vector<std::string> paths;
  std::vector<Expected> sets;
};

TEST(ArchiveDetection, EveryNamingRuleGivesItsSets) {
  const std::vector<Case> cases = {
      {"numeric part order, any input order",
       {"d/Movie.part10.rar", "d/Movie.part2.rar", "d/Movie.part1.rar"},
       {{"rar", "Movie", {"d/Movie.part1.rar", "d/Movie.part2.rar", "d/Movie.part10.rar"}}}},
      {"part01 and part1 both read 1; the lower path first",
       {"d/a.part1.rar", "d/a.part01.rar"},
       {{"rar", "a", {"d/a.part01.rar", "d/a.part1.rar"}}}},
      {"letter case of the base keeps part-numbered sets apart",
       {"d/Movie.part1.rar", "d/movie.part2.rar"},
       {{"rar", "Movie", {"d/Movie.part1.rar"}}, {"rar", "movie", {"d/movie.part2.rar"}}}},
      {"old-style volumes follow their .rar in any case",
       {"d/x.rar", "d/X.R01", "d/x.r00"},
       {{"rar", "x", {"d/x.rar", "d/x.r00", "d/X.R01"}}}},
      {"volumes without their .rar make no set", {"d/x.r00", "d/x.r01"}, {}},
      {"a volume in another folder is not taken",
       {"d/x.rar", "e/x.r00"},
       {{"rar", "x", {"d/x.rar"}}}},
      {"numbered 7z split",
       {"d/backup.7z.002", "d/backup.7z.001"},
       {{"7z", "backup", {"d/backup.7z.001", "d/backup.7z.002"}}}},
      {"numbered ZIP split in capitals",
       {"d/backup.ZIP.001"},
       {{"zip", "backup", {"d/backup.ZIP.001"}}}},
      {"a 7z and a ZIP split of one base are two sets",
       {"d/b.zip.001", "d/b.7z.001"},
       {{"7z", "b", {"d/b.7z.001"}}, {"zip", "b", {"d/b.zip.001"}}}},
      {"split-ZIP volumes: the .zip alone",
       {"d/photos.z01", "d/photos.z02", "d/photos.zip"},
       {{"zip", "photos", {"d/photos.zip"}}}},
      {"compressed tars and streams",
       {"d/Data.TAR.GZ", "d/logs.tar.bz2", "d/dump.sql.gz", "d/a.tbz", "d/b.txz", "d/c.tar",
        "d/e.xz", "d/f.bz2", "d/g.tgz"},
       {{"tgz", "Data", {"d/Data.TAR.GZ"}},
        {"bz2", "logs", {"d/logs.tar.bz2"}},
        {"gz", "dump.sql", {"d/dump.sql.gz"}},
        {"bz2", "a", {"d/a.tbz"}},
        {"xz", "b", {"d/b.txz"}},
        {"tar", "c", {"d/c.tar"}},
        {"xz", "e", {"d/e.xz"}},
        {"bz2", "f", {"d/f.bz2"}},
        {"tgz", "g", {"d/g.tgz"}}}},
      {"a part is never also a single archive",
       {"d/movie.part1.rar", "d/x.7z.001"},
       {{"rar", "movie", {"d/movie.part1.rar"}}, {"7z", "x", {"d/x.7z.001"}}}},
      {"no archives", {"d/readme.txt", "d/setup.exe", "d/", ""}, {}},
      {"empty list", {}, {}},
      {"an eleven-digit part number reads 0 and sorts first",
       {"d/m.part2.rar", "d/m.part12345678901.rar"},
       {{"rar", "m", {"d/m.part12345678901.rar", "d/m.part2.rar"}}}},
      {"groups in order: part-numbered, splits, singles in input order",
       {"d/z.zip", "d/s.7z.001", "d/a.7z", "d/r.part1.rar"},
       {{"rar", "r", {"d/r.part1.rar"}},
        {"7z", "s", {"d/s.7z.001"}},
        {"zip", "z", {"d/z.zip"}},
        {"7z", "a", {"d/a.7z"}}}},
  };
  // EXPECT rather than ASSERT, so one failing case doesn't hide the later ones; `what` tells them
  // apart.
  for (const auto& c : cases) EXPECT_EQ(detect(c.paths), c.sets) << c.what;
}

TEST(ArchiveDetection, SuffixesAreTriedInListOrderAndCutInBytes) {
  // The longer suffix must come first: with .gz in front, "a.tar.gz" would match it and leave
  // "A.Tar".
  const std::vector<std::string_view> list = {".tar.gz", ".gz"};
  // Matching uses the first argument, in lower case, and the cut is made in the second: seven
  // bytes off "A.Tar.GZ" leave "A".
  EXPECT_EQ(strip_archive_suffix("a.tar.gz", "A.Tar.GZ", list), "A");
  // é and É both take two bytes in UTF-8, so cutting the three suffix bytes leaves the letter
  // whole.
  EXPECT_EQ(strip_archive_suffix("é.gz", "É.GZ", list), "É");
  EXPECT_EQ(strip_archive_suffix("a.zip", "a.zip", list), std::nullopt);
}

}  // namespace
}  // namespace ovik
