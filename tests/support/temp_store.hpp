// Test fixtures for the store: a temporary folder that removes itself, and a fresh store opened
// in one. TempStore also sets DOWNLOADER_DATA_KEY (unless the environment already holds one) so
// that the vault never reaches the system keychain from a test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/db.hpp"

namespace ovik::test {

// The data key every test process uses (64 hexadecimal digits).
inline constexpr std::string_view kTestDataKey =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Sets DOWNLOADER_DATA_KEY to kTestDataKey unless it is already set.
void use_test_data_key();

// A new, empty folder under the system's temporary folder; removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A store opened by open_database in a TempDir: downloads.db, with the folder "Downloads" beside
// it as the download root. A failing open is a fatal test failure (db stays null).
class TempStore {
 public:
  TempStore();
  Db& operator*() const { return *db; }
  Db* operator->() const { return db.get(); }

  TempDir dir;
  std::filesystem::path db_path;
  std::filesystem::path download_root;
  DbPtr db;
};

// A raw store file at `path` with migrations 1 to `version` applied and user_version set, without
// the seed, the recovery or the backfill: what an older release left behind.
DbPtr store_at_version(const std::filesystem::path& path, int64_t version);

// The single integer of `sql` (count(*) and the like); -1 when the query fails.
int64_t scalar(Db& db, std::string_view sql);

}  // namespace ovik::test
