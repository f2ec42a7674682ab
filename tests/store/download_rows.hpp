// Helpers for the tests of the download stores: a ready new row, raw SQL, and a full dump of a
// query's rows for "nothing changed" comparisons.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/ids.hpp"
#include "store/downloads.hpp"

namespace ovik::test {

inline NewDownloadRow new_row(std::string file_name,
                              std::string url = "https://files.example/get/f.bin") {
  NewDownloadRow r;
  r.id = new_id();
  r.url = std::move(url);
  r.file_name = std::move(file_name);
  r.save_dir = "/home/u/Downloads";
  return r;
}

inline std::string add(Db& db, NewDownloadRow r) {
  auto ok = insert_download(db, r);
  EXPECT_TRUE(ok) << ok.error().message();
  return r.id;
}

inline std::string where_id(const std::string& id) {
  return " WHERE id = '" + id + "'";
}

inline void sql(Db& db, std::string_view text) {
  auto r = db.with([&](Conn& c) { return c.exec(text); });
  ASSERT_TRUE(r) << text << ": " << r.error().message();
}

// Every row and column of `query` as text, rows on lines: equal dumps mean equal contents.
inline std::string dump(Db& db, std::string_view query) {
  auto r = db.with([&](Conn& c) -> Result<std::string> {
    auto st = c.prepare(query);
    if (!st) return fail(st.error());
    std::string out;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) return out;
      for (int i = 0; i < sqlite3_column_count(st->raw()); ++i)
        out += (st->is_null(i) ? std::string("NULL") : st->text(i)) + "|";
      out += "\n";
    }
  });
  EXPECT_TRUE(r) << query;
  return r ? *r : std::string();
}

}  // namespace ovik::test
