// Db: the store handle. One SQLite connection behind one mutex; the connection is reached only
// under the lock, for one statement or one transaction at a time. The lock is not re-entrant:
// a store operation never calls another store operation while it holds it. Its place among the
// other locks is in core/lock_rank.hpp. Nothing here touches the network.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "core/error.hpp"
#include "core/lock_rank.hpp"

namespace ovik {

// SQLite's failure on `db` (rc as returned) as an AppError: "db" with SQLite's text, carrying
// the extended result code and the system's errno while the connection still holds them. A
// failure for want of space reads as SQLite's full disk, whichever file it met it in.
AppError app_error_from_db(sqlite3* db, int rc);

// What a store failure was, decided on the result code it carries (never on its text).
bool store_disk_full(const AppError& e);  // no room left on the store's disk, or over quota
bool store_damaged(const AppError& e);    // the file's pages are damaged
bool store_busy(const AppError& e);       // another connection held a lock for the whole wait

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool owned) : db_(db), stmt_(stmt), owned_(owned) {}
  Statement(Statement&& o) noexcept { *this = std::move(o); }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binding by 1-based position (?1, ?2 ...).
  Status bind(int i, std::nullptr_t);
  Status bind(int i, int64_t v);
  Status bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Status bind(int i, uint32_t v) { return bind(i, static_cast<int64_t>(v)); }
  Status bind(int i, bool v) { return bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  Status bind(int i, double v);
  Status bind(int i, std::string_view v);
  Status bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Status bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  // Bytes as a BLOB; an empty span stores an empty BLOB, not NULL.
  Status bind(int i, std::span<const uint8_t> v);
  Status bind(int i, const std::vector<uint8_t>& v) { return bind(i, std::span<const uint8_t>(v)); }
  template <typename T>
  Status bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind(i, nullptr);
  }
  template <typename... A>
  Status bind_all(const A&... args) {
    int i = 0;
    Status s;
    ((s = s ? bind(++i, args) : s), ...);
    return s;
  }

  // true: a row is ready; false: done.
  Result<bool> step();
  // Runs to completion, ignoring rows.
  Status run();
  void reset();

  // Column readers by 0-based position.
  bool is_null(int i) const;
  int64_t i64(int i) const;
  bool boolean(int i) const { return i64(i) != 0; }
  double real(int i) const;
  std::string text(int i) const;
  std::optional<std::string> opt_text(int i) const;
  std::optional<int64_t> opt_i64(int i) const;
  std::optional<double> opt_real(int i) const;
  std::vector<uint8_t> blob(int i) const;
  std::optional<std::vector<uint8_t>> opt_blob(int i) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL, for readers that must
  // refuse a value of the wrong type rather than convert it.
  int type(int i) const { return sqlite3_column_type(stmt_, i); }
  // A JSON array of texts; anything else reads as the empty list.
  std::vector<std::string> text_list(int i) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = true;
};

// The connection as seen under the lock.
class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A batch of statements without parameters.
  Status exec(std::string_view sql);
  // A fresh statement, finalised when it goes out of scope.
  Result<Statement> prepare(std::string_view sql);
  // A statement kept for the life of the connection (hot paths); reset and unbound on return.
  Result<Statement> cached(std::string_view sql);

  // Prepares, binds and runs a statement; returns the number of rows changed.
  template <typename... A>
  Result<int64_t> run(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = st->bind_all(args...); !b) return fail(b.error());
    if (auto r = st->run(); !r) return fail(r.error());
    return changes();
  }
  // Same, through the statement cache.
  template <typename... A>
  Result<int64_t> run_cached(std::string_view sql, const A&... args) {
    auto st = cached(sql);
    if (!st) return fail(st.error());
    if (auto b = st->bind_all(args...); !b) return fail(b.error());
    if (auto r = st->run(); !r) return fail(r.error());
    return changes();
  }
  // Every row through `row` (Statement& -> T).
  template <typename F, typename... A>
  auto query(std::string_view sql, F&& row, const A&... args)
      -> Result<std::vector<std::invoke_result_t<F, Statement&>>> {
    using T = std::invoke_result_t<F, Statement&>;
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = st->bind_all(args...); !b) return fail(b.error());
    std::vector<T> out;
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      out.push_back(row(*st));
    }
    return out;
  }
  // The first row through `row`, or nullopt.
  template <typename F, typename... A>
  auto query_opt(std::string_view sql, F&& row, const A&... args)
      -> Result<std::optional<std::invoke_result_t<F, Statement&>>> {
    using T = std::invoke_result_t<F, Statement&>;
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = st->bind_all(args...); !b) return fail(b.error());
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) return std::optional<T>();
    return std::optional<T>(row(*st));
  }
  // The first row through `row`; no row is the "not_found" failure.
  template <typename F, typename... A>
  auto query_one(std::string_view sql, F&& row, const A&... args)
      -> Result<std::invoke_result_t<F, Statement&>> {
    auto r = query_opt(sql, std::forward<F>(row), args...);
    if (!r) return fail(r.error());
    if (!*r) return fail(AppError::not_found());
    return std::move(**r);
  }

  int64_t changes() const { return sqlite3_changes64(db_); }
  // The last statement failed on a constraint (a UNIQUE name taken, a missing parent...).
  bool constraint_failed() const { return (sqlite3_errcode(db_) & 0xff) == SQLITE_CONSTRAINT; }
  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  sqlite3* raw() const { return db_; }

  // Runs f(Conn&) -> Result<T> inside BEGIN DEFERRED ... COMMIT; any failure (of f or of the
  // COMMIT) rolls back, so nothing of a failed transaction remains.
  template <typename F>
  auto transaction(F&& f) -> std::invoke_result_t<F, Conn&> {
    return transaction_from("BEGIN DEFERRED", std::forward<F>(f));
  }
  // The same, holding the file's write lock from the start: for a read that decides a write,
  // so that another connection to the file waits (busy timeout) instead of writing between the
  // two or failing this one on a stale snapshot.
  template <typename F>
  auto immediate_transaction(F&& f) -> std::invoke_result_t<F, Conn&> {
    return transaction_from("BEGIN IMMEDIATE", std::forward<F>(f));
  }
  void rollback();

 private:
  template <typename F>
  auto transaction_from(const char* begin, F&& f) -> std::invoke_result_t<F, Conn&> {
    if (auto b = exec(begin); !b) return fail(b.error());
    auto r = f(*this);
    if (r) {
      if (auto c = exec("COMMIT"); !c) {
        rollback();
        return fail(c.error());
      }
      return r;
    }
    rollback();
    return r;
  }

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

class Db {
 public:
  // Opens (creating when missing) the file at `path` read-write with WAL, foreign keys and a
  // 5000 ms busy timeout. No schema work: open_database does that.
  static Result<std::shared_ptr<Db>> open_raw(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs f(Conn&) under the lock.
  template <typename F>
  auto with(F&& f) -> std::invoke_result_t<F, Conn&> {
    std::lock_guard lock(mu_);
    return f(*conn_);
  }
  // Runs f(Conn&), which only reads, on a second connection with a lock of its own. The store's
  // log lets it read beside the one writer, seeing what was committed when each statement
  // began, so a read waits for no write and no sync: the window's reads don't queue behind the
  // jobs' writes. It refuses to write. Where the second connection can't be opened, f runs as
  // `with` would. Not for a read that decides a write (that belongs in the write's transaction).
  template <typename F>
  auto read(F&& f) -> std::invoke_result_t<F, Conn&> {
    {
      std::lock_guard lock(read_mu_);
      if (Conn* r = reader()) return f(*r);
    }
    return with(std::forward<F>(f));
  }
  // Runs f(Conn&) in one transaction under the lock.
  template <typename F>
  auto transaction(F&& f) -> std::invoke_result_t<F, Conn&> {
    std::lock_guard lock(mu_);
    return conn_->transaction(std::forward<F>(f));
  }
  // Runs f(Conn&) in one immediate transaction under the lock (Conn::immediate_transaction).
  template <typename F>
  auto immediate_transaction(F&& f) -> std::invoke_result_t<F, Conn&> {
    std::lock_guard lock(mu_);
    return conn_->immediate_transaction(std::forward<F>(f));
  }

 private:
  Db(sqlite3* db, std::string path);
  // The reading connection, opened on first use; null when it can't be. Under read_mu_.
  Conn* reader();

  RankedMutex<LockRank::Store> mu_;
  sqlite3* raw_;
  std::unique_ptr<Conn> conn_;
  // Of the same rank as mu_: a thread never holds both, so a read inside a write's transaction
  // (which would not see that transaction) aborts in the checked builds.
  RankedMutex<LockRank::Store> read_mu_;
  const std::string path_;
  sqlite3* read_raw_ = nullptr;
  std::unique_ptr<Conn> read_conn_;
  bool read_tried_ = false;
};

using DbPtr = std::shared_ptr<Db>;

}  // namespace ovik
