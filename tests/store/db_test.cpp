/*
 * Runs the database wrapper on SQLite files in temporary folders. Each test opens one with
 * open_raw, builds a small table through with, then goes through transaction, read or with and
 * checks the rows and error codes that come back. The second test adds a writer thread, steered by
 * two promises so that the order of write and read does not rest on timing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "store/db.hpp"
#include "support/temp_store.hpp"

namespace fs = std::filesystem;

TEST(Db, TransactionRollsBackOnFailure) {
  auto dir = fs::temp_directory_path() / ("ovik-db-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto db = ovik::Db::open_raw((dir / "t.db").string());
  ASSERT_TRUE(db) << db.error().message();
  auto& d = **db;
  ASSERT_TRUE(
      d.with([](ovik::Conn& c) { return c.exec("CREATE TABLE t(x INTEGER CHECK (x < 10))"); }));
  // 1 passes the CHECK and goes in, 11 breaks it; the returned failure makes transaction undo the
  // 1 as well, so the count below is 0 and not 1.
  auto r = d.transaction([](ovik::Conn& c) -> ovik::Status {
    if (auto a = c.run("INSERT INTO t VALUES (?1)", 1); !a) return ovik::fail(a.error());
    if (auto b = c.run("INSERT INTO t VALUES (?1)", 11); !b) return ovik::fail(b.error());
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "db");
  EXPECT_TRUE(r.error().message().starts_with("Database error: "));
  auto n = d.with([](ovik::Conn& c) {
    return c.query_one("SELECT count(*) FROM t", [](ovik::Statement& s) { return s.i64(0); });
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  // No row holds 3, and query_one reports that as a not_found error rather than as an empty value.
  auto none = d.with([](ovik::Conn& c) {
    return c.query_one(
        "SELECT x FROM t WHERE x = ?1", [](ovik::Statement& s) { return s.i64(0); }, 3);
  });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "not_found");
  fs::remove_all(dir);
}

TEST(Db, AReadGoesBesideAnOpenWriteSeesWhatWasCommittedAndWritesNothing) {
  ovik::test::TempDir dir;
  auto db = ovik::Db::open_raw((dir / "r.db").string());
  ASSERT_TRUE(db) << db.error().message();
  auto& d = **db;
  ASSERT_TRUE(d.with(
      [](ovik::Conn& c) { return c.exec("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1)"); }));
  auto count = [](ovik::Conn& c) {
    return c.query_one("SELECT count(*) FROM t", [](ovik::Statement& s) { return s.i64(0); });
  };
  // A write holds the store and its transaction open until the read has answered (or, should
  // the read wait for it, gives up after a while so that the test fails instead of hanging).
  std::promise<void> writing, read;
  auto read_answered = read.get_future();
  bool write_waited_out = false;
  std::thread writer([&] {
    (void)d.transaction([&](ovik::Conn& c) -> ovik::Status {
      if (auto r = c.run("INSERT INTO t VALUES (?1)", 2); !r) return ovik::fail(r.error());
      writing.set_value();
      write_waited_out =
          read_answered.wait_for(std::chrono::seconds(20)) != std::future_status::ready;
      return {};
    });
  });
  // Waits until the 2 is inserted and its transaction still open; a read made earlier would count
  // one row without showing anything about isolation.
  writing.get_future().wait();
  auto before = d.read(count);
  // Has to come before join: the writer holds its transaction open until this is set or its 20
  // seconds are over.
  read.set_value();
  writer.join();
  EXPECT_FALSE(write_waited_out) << "the read waited for the write";
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, 1);  // not the write that was still open
  auto after = d.read(count);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 2);
  // The INSERT is refused by read itself, and the count through with stays at 2.
  EXPECT_FALSE(d.read([](ovik::Conn& c) { return c.exec("INSERT INTO t VALUES (3)"); }));
  EXPECT_EQ(*d.with(count), 2);
}

TEST(Db, BlobsKeepEveryByteAndEmptyIsNotNull) {
  ovik::test::TempDir dir;
  auto db = ovik::Db::open_raw((dir / "b.db").string());
  ASSERT_TRUE(db) << db.error().message();
  auto& d = **db;
  ASSERT_TRUE(d.with([](ovik::Conn& c) { return c.exec("CREATE TABLE b(n INTEGER, v BLOB)"); }));
  // Zero bytes at the start and in the middle show that the whole length is stored, not cut at a
  // zero as C text would be.
  const std::vector<uint8_t> bytes = {0, 1, 0xff, 0, 'x'};
  const std::optional<std::vector<uint8_t>> none;
  ASSERT_TRUE(d.with([&](ovik::Conn& c) -> ovik::Status {
    for (auto r : {c.run("INSERT INTO b VALUES (1, ?1)", bytes),
                   c.run("INSERT INTO b VALUES (2, ?1)", std::vector<uint8_t>{}),
                   c.run("INSERT INTO b VALUES (3, ?1)", none)})
      if (!r) return ovik::fail(r.error());
    return {};
  }));
  auto rows = d.with([](ovik::Conn& c) {
    // The storage class tells a zero-length blob from NULL. Braces evaluate left to right, so it
    // is taken before the value is read.
    return c.query("SELECT v FROM b ORDER BY n", [](ovik::Statement& s) {
      return std::pair{s.type(0), s.opt_blob(0)};
    });
  });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].second, bytes);
  EXPECT_EQ((*rows)[1].first, SQLITE_BLOB);
  EXPECT_EQ((*rows)[1].second, std::vector<uint8_t>{});
  EXPECT_EQ((*rows)[2].first, SQLITE_NULL);
  EXPECT_EQ((*rows)[2].second, std::nullopt);
}
