// StrictRow: reads a result row by position with each column's storage class checked, for
// records whose readers must fail on a value of the wrong kind rather than default it. The first
// mismatch is kept as a "db" failure naming the column; later reads return empty values.
// all_rows gathers such rows into one result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "store/db.hpp"
#include "store/vocabulary.hpp"

namespace ovik {

class StrictRow {
 public:
  explicit StrictRow(const Statement& st) : st_(st.raw()) {}

  std::string text(int i) {
    if (type(i) != SQLITE_TEXT) {
      wrong(i, "text");
      return {};
    }
    return read_text(i);
  }
  std::optional<std::string> opt_text(int i) {
    int t = type(i);
    if (t == SQLITE_NULL) return std::nullopt;
    if (t != SQLITE_TEXT) {
      wrong(i, "text or NULL");
      return std::nullopt;
    }
    return read_text(i);
  }
  int64_t integer(int i) {
    if (type(i) != SQLITE_INTEGER) {
      wrong(i, "an integer");
      return 0;
    }
    return sqlite3_column_int64(st_, i);
  }
  std::optional<int64_t> opt_integer(int i) {
    int t = type(i);
    if (t == SQLITE_NULL) return std::nullopt;
    if (t != SQLITE_INTEGER) {
      wrong(i, "an integer or NULL");
      return std::nullopt;
    }
    return sqlite3_column_int64(st_, i);
  }

  // An integer is accepted too: it is still the number the column means.
  double real(int i) {
    int t = type(i);
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) {
      wrong(i, "a number");
      return 0;
    }
    return sqlite3_column_double(st_, i);
  }

  std::optional<std::vector<uint8_t>> opt_blob(int i) {
    int t = type(i);
    if (t == SQLITE_NULL) return std::nullopt;
    if (t != SQLITE_BLOB) {
      wrong(i, "a blob or NULL");
      return std::nullopt;
    }
    auto p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, i));
    return std::vector<uint8_t>(p, p + sqlite3_column_bytes(st_, i));
  }

  // A text column holding a word of `vocabulary`. The schema's checks admit no other text, so
  // another one means a damaged row: it fails like a value of the wrong storage class instead
  // of passing for a valid word (the value returned then is the first word, never to be used).
  template <typename E, std::size_t N>
  E word(int i, const Vocabulary<E, N>& vocabulary) {
    const std::string t = text(i);
    if (error_) return vocabulary.words[0].first;
    if (auto v = vocabulary.parse(t)) return *v;
    wrong(i, "a known word");
    return vocabulary.words[0].first;
  }

  const std::optional<AppError>& error() const { return error_; }

 private:
  int type(int i) const { return error_ ? SQLITE_NULL : sqlite3_column_type(st_, i); }
  std::string read_text(int i) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    return p ? std::string(p, sqlite3_column_bytes(st_, i)) : std::string();
  }
  void wrong(int i, std::string_view expected) {
    if (error_) return;
    const char* name = sqlite3_column_name(st_, i);
    error_ = AppError::db(
        fmt::format("column {} ({}) does not hold {}", i, name ? name : "?", expected));
  }

  sqlite3_stmt* st_;
  std::optional<AppError> error_;
};

// The rows of a query whose row reader can fail: the first failed row fails them all.
template <typename T>
Result<std::vector<T>> all_rows(Result<std::vector<Result<T>>> rows) {
  if (!rows) return fail(rows.error());
  std::vector<T> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    if (!r) return fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace ovik
