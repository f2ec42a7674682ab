/*
 * Puts an archive set into the store, runs the extraction job on it and reads back what the store
 * and the disk hold afterwards. record() inserts and claims a set, extract() builds on it, and the
 * sample tree supplies known input. The methods share the fixture's store, package and destination
 * folder, so SetUp() must have run first.
 */
#include "archive/job_fixture.hpp"

#include <random>

#include "archive/detect.hpp"
#include "store/settings.hpp"

namespace ovik::test {

namespace fs = std::filesystem;

ArchiveSet ArchiveJobTest::record(const std::vector<std::string>& part_names,
                                  std::optional<ArchiveSetKind> kind, std::string name) {
  std::vector<std::string> parts;
  for (const auto& p : part_names) parts.push_back((dest / p).string());
  // Detection sees the first part only, so the list must not be empty. A path it doesn't recognise
  // falls back to kind Zip and the name "archive".
  auto found = detect_archive_sets({fs::path(parts.front())});
  if (!kind) kind = found.empty() ? ArchiveSetKind::Zip : stored_kind(found.front().kind);
  if (name.empty()) name = found.empty() ? "archive" : found.front().name;
  auto id = insert_archive_set(db(), package_id, *kind, name, parts.front(), parts);
  EXPECT_TRUE(id && *id);
  // Takes whichever set is next in the queue, not the one with this id, so a test must not leave
  // another one waiting.
  auto claimed = claim_next_archive_set(db());
  EXPECT_TRUE(claimed && *claimed);
  return claimed && *claimed ? **claimed : ArchiveSet{};
}

ArchiveSet ArchiveJobTest::extract(const std::vector<std::string>& part_names) {
  const ArchiveSet s = record(part_names);
  extract_archive_set(*engine, s, options);
  auto after = get_archive_set(db(), s.id);
  EXPECT_TRUE(after);
  return after ? *after : s;
}

std::map<std::string, std::string> ArchiveJobTest::results(const std::vector<std::string>& except) {
  auto all = tree(dest);
  for (const auto& e : except) all.erase(e);
  return all;
}

std::map<std::string, std::string> sample_tree() {
  // The fixed seed gives the same bytes on each call, so tests can compare results with a fresh
  // sample_tree().
  std::mt19937 rng(7);
  std::string noise(300000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  return {{"top.txt", "hello archive\n"},
          {"folder/noise.bin", noise},
          {"folder/deeper/empty.txt", ""},
          {"folder/deeper/ünï.txt", "names in UTF-8\n"}};
}

void materialise(const fs::path& root, const std::map<std::string, std::string>& t) {
  for (const auto& [name, bytes] : t) write_file(root / name, bytes);
}

}  // namespace ovik::test
