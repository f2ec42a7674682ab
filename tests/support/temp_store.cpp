/*
 * Gives a test its own folder and, inside one, a database opened either in full or with only the
 * first migrations applied. A failed open is recorded as a test failure and leaves a null pointer;
 * nothing is thrown, so the test goes on running.
 */
#include "support/temp_store.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/open.hpp"
#include "store/schema.hpp"

namespace ovik::test {

void use_test_data_key() {
  ::setenv("DOWNLOADER_DATA_KEY", std::string(kTestDataKey).c_str(), 0);
}

TempDir::TempDir() {
  static std::atomic<int> serial{0};
  // The process id keeps parallel test processes apart, the serial number the folders within one
  // process. A leftover from an earlier process with the same id is removed first.
  path_ = std::filesystem::temp_directory_path() /
          fmt::format("ovik-test-{}-{}", ::getpid(), serial.fetch_add(1));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload does not throw on a failed removal, which in a destructor would end
  // the process.
  std::filesystem::remove_all(path_, ec);
}

TempStore::TempStore() : db_path(dir / "downloads.db"), download_root(dir / "Downloads") {
  use_test_data_key();
  auto opened = open_database(db_path, download_root);
  if (!opened) {
    ADD_FAILURE() << "open_database: " << opened.error().message();
    return;
  }
  db = *opened;
}

DbPtr store_at_version(const std::filesystem::path& path, int64_t version) {
  auto db = Db::open_raw(path.string());
  if (!db) {
    ADD_FAILURE() << db.error().message();
    return nullptr;
  }
  auto r = (*db)->with([&](Conn& c) -> Status {
    // Scripts are indexed from 0: version 3 runs scripts 0, 1 and 2, and version 0 runs none.
    for (int64_t n = 1; n <= version; ++n) {
      if (auto e = c.exec(migration_scripts()[n - 1]); !e) return e;
    }
    return c.exec(fmt::format("PRAGMA user_version = {}", version));
  });
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return nullptr;
  }
  return *db;
}

int64_t scalar(Db& db, std::string_view sql) {
  auto r =
      db.with([&](Conn& c) { return c.query_one(sql, [](Statement& s) { return s.i64(0); }); });
  return r ? *r : -1;
}

}  // namespace ovik::test
