#include <gtest/gtest.h>

#include <filesystem>

#include "store/db.hpp"

namespace fs = std::filesystem;

TEST(Db, TransactionRollsBackOnFailure) {
  auto dir = fs::temp_directory_path() / ("ovik-db-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto db = ovik::Db::open_raw((dir / "t.db").string());
  ASSERT_TRUE(db) << db.error().message();
  auto& d = **db;
  ASSERT_TRUE(d.with([](ovik::Conn& c) { return c.exec("CREATE TABLE t(x INTEGER CHECK (x < 10))"); }));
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
  auto none = d.with([](ovik::Conn& c) {
    return c.query_one("SELECT x FROM t WHERE x = ?1", [](ovik::Statement& s) { return s.i64(0); }, 3);
  });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "not_found");
  fs::remove_all(dir);
}
