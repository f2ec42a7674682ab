// A store, an engine with a recording sink, and helpers that record an archive set for files in
// a folder of the test and run the extraction job on it.
#pragma once

#include <gtest/gtest.h>

#include "archive/archive_fixture.hpp"
#include "archive/job.hpp"
#include "engine/engine.hpp"
#include "store/archives.hpp"
#include "store/packages.hpp"
#include "store/settings.hpp"
#include "support/temp_store.hpp"
#include "support/test_clock.hpp"

namespace ovik::test {

class ArchiveJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store.db);
    engine = Engine::create(events, store.db, EngineOptions{.clock = clock}).value();
    auto id = create_package(*store.db, NewPackage{"pkg", dest.string(), PackageStage::Downloads,
                                                   LinkSource::Manual, std::nullopt, true});
    ASSERT_TRUE(id);
    package_id = *id;
    std::filesystem::create_directories(dest);
    options.min_size_limit = 64u << 20;
  }

  Db& db() { return *store.db; }
  // The saved passwords in trial order (none when the store fails).
  std::vector<ArchivePasswordRow> saved_rows() {
    auto rows = list_archive_passwords(db());
    return rows ? *rows : std::vector<ArchivePasswordRow>{};
  }

  // Records a set for `parts` (paths in dest) with the kind and name detection gives them,
  // and claims it.
  ArchiveSet record(const std::vector<std::string>& part_names,
                    std::optional<ArchiveSetKind> kind = {}, std::string name = {});
  // record() + the job; returns the set as stored afterwards.
  ArchiveSet extract(const std::vector<std::string>& part_names);
  void set(std::string_view key, std::string_view json) {
    ASSERT_TRUE(set_setting(db(), key, json));
  }
  // Every entry below dest except the named files.
  std::map<std::string, std::string> results(const std::vector<std::string>& except = {});

  TempStore store;
  Events events;
  std::shared_ptr<test::TestClock> clock = test::instant_clock();
  EnginePtr engine;
  std::string package_id;
  std::filesystem::path dest = store.dir / "Downloads" / "pkg";
  std::filesystem::path scratch = store.dir / "scratch";
  ExtractOptions options;
};

// A small tree with two top-level entries, one of them a folder: text, binary, empty, nested.
std::map<std::string, std::string> sample_tree();
void materialise(const std::filesystem::path& root, const std::map<std::string, std::string>& t);

}  // namespace ovik::test
