/*
 * Wraps SQLite's C interface: opening the file, preparing and stepping statements, reading columns
 * and turning result codes into AppError. Db owns the raw connections and lends them out as Conn;
 * a Conn hands out Statements, either fresh ones that finalise themselves or cached ones that go
 * back reset. Failures pass through db_failure, which has to run before another call on the
 * connection replaces its error state. Teardown goes the other way round: statements first, then
 * the connection.
 */
#include "store/db.hpp"

#include <cerrno>

#include <nlohmann/json.hpp>

namespace ovik {

namespace {

// The low byte of an extended code is the primary one: SQLITE_IOERR_WRITE is 778, and 778 & 0xff =
// 10, which is SQLITE_IOERR. The errno then tells a full disk or quota from other I/O trouble.
bool for_want_of_space(int result_code, int system_errno) {
  return (result_code & 0xff) == SQLITE_IOERR && (system_errno == ENOSPC || system_errno == EDQUOT);
}

// The failure `rc` with `text`, carrying the connection's extended code and errno when the
// connection still holds this failure.
AppError db_failure(sqlite3* db, int rc, std::string text) {
  // The connection remembers only its latest error. If that no longer matches rc, its extended
  // code and errno belong to something else, so rc stands alone with errno 0.
  const bool held = db && sqlite3_errcode(db) == (rc & 0xff);
  const int code = held ? sqlite3_extended_errcode(db) : rc;
  const int sys = held ? sqlite3_system_errno(db) : 0;
  // SQLite calls a write that found no room "disk I/O error" where it failed to grow its
  // shared-memory or log file; it is the full disk a failed page write reports.
  if (for_want_of_space(code, sys)) text = sqlite3_errstr(SQLITE_FULL);
  return AppError::db(std::move(text), code, sys);
}

}  // namespace

AppError app_error_from_db(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  // sqlite3_errmsg also describes the latest error; when the codes differ, the general text for rc
  // replaces it.
  if (!msg || (db && sqlite3_errcode(db) != rc && rc != SQLITE_OK)) msg = sqlite3_errstr(rc);
  return db_failure(db, rc, msg ? msg : "unknown failure");
}

bool store_disk_full(const AppError& e) {
  return e.kind() == AppError::Kind::Db &&
         ((e.db_result_code() & 0xff) == SQLITE_FULL ||
          for_want_of_space(e.db_result_code(), e.db_system_errno()));
}

bool store_damaged(const AppError& e) {
  return e.kind() == AppError::Kind::Db && (e.db_result_code() & 0xff) == SQLITE_CORRUPT;
}

bool store_busy(const AppError& e) {
  const int primary = e.db_result_code() & 0xff;
  return e.kind() == AppError::Kind::Db && (primary == SQLITE_BUSY || primary == SQLITE_LOCKED);
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    this->~Statement();
    db_ = o.db_;
    // The source gives up its statement, so its destructor does nothing and the statement is
    // released once.
    stmt_ = std::exchange(o.stmt_, nullptr);
    owned_ = o.owned_;
  }
  return *this;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    // A reset keeps the bound values, so a cached statement needs the second call too; otherwise
    // its next user could run with old parameters.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  stmt_ = nullptr;
}

static Status bind_rc(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) return fail(app_error_from_db(db, rc));
  return {};
}

Status Statement::bind(int i, std::nullptr_t) {
  return bind_rc(db_, sqlite3_bind_null(stmt_, i));
}
Status Statement::bind(int i, int64_t v) {
  return bind_rc(db_, sqlite3_bind_int64(stmt_, i, v));
}
Status Statement::bind(int i, double v) {
  return bind_rc(db_, sqlite3_bind_double(stmt_, i, v));
}
Status Statement::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer need not
  // outlive it.
  return bind_rc(db_,
                 sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int i, std::span<const uint8_t> v) {
  // SQLite binds NULL for a null pointer; an empty value must stay a (zero-length) BLOB.
  static const uint8_t empty = 0;
  const void* p = v.empty() ? &empty : v.data();
  return bind_rc(db_, sqlite3_bind_blob64(stmt_, i, p, v.size(), SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is built before the reset, while the connection still describes this step.
  AppError e = app_error_from_db(db_, rc);
  sqlite3_reset(stmt_);
  return fail(std::move(e));
}

Status Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
}

bool Statement::is_null(int i) const {
  return sqlite3_column_type(stmt_, i) == SQLITE_NULL;
}
int64_t Statement::i64(int i) const {
  return sqlite3_column_int64(stmt_, i);
}
double Statement::real(int i) const {
  return sqlite3_column_double(stmt_, i);
}
std::string Statement::text(int i) const {
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  if (!p) return {};
  // The length is asked after sqlite3_column_text, which may convert the value, and so counts the
  // UTF-8 bytes. Passing it keeps zero bytes inside the text.
  return std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, i));
}
std::optional<std::string> Statement::opt_text(int i) const {
  if (is_null(i)) return std::nullopt;
  return text(i);
}
std::optional<int64_t> Statement::opt_i64(int i) const {
  if (is_null(i)) return std::nullopt;
  return i64(i);
}
std::optional<double> Statement::opt_real(int i) const {
  if (is_null(i)) return std::nullopt;
  return real(i);
}
std::vector<uint8_t> Statement::blob(int i) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
  // SQLite returns a null pointer for a zero-length BLOB as well as for NULL; opt_blob tells them
  // apart by checking is_null first.
  if (!p) return {};
  return std::vector<uint8_t>(p, p + sqlite3_column_bytes(stmt_, i));
}
std::optional<std::vector<uint8_t>> Statement::opt_blob(int i) const {
  if (is_null(i)) return std::nullopt;
  return blob(i);
}
std::vector<std::string> Statement::text_list(int i) const {
  std::vector<std::string> out;
  // With exceptions off, bad JSON comes back as a discarded value, which is not an array. One
  // wrong element voids the list: ["zip", 7] reads as empty, not as "zip".
  auto j = nlohmann::json::parse(text(i), nullptr, false);
  if (!j.is_array()) return out;
  for (auto& v : j) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

Conn::~Conn() {
  // sqlite3_close refuses a connection with unfinalised statements, so the cache is emptied here,
  // before Db closes it.
  for (auto& [_, st] : cache_) sqlite3_finalize(st);
}

Status Conn::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view doesn't promise.
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return fail(db_failure(db_, rc, std::move(msg)));
  }
  return {};
}

Result<Statement> Conn::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return fail(app_error_from_db(db_, rc));
  return Statement(db_, st, true);
}

// The exact SQL text is the key, and each distinct text stays prepared, so varying values belong
// in parameters. Two live Statements from the same text share one sqlite3_stmt: stepping or
// destroying one disturbs the other.
Result<Statement> Conn::cached(std::string_view sql) {
  std::string key(sql);
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) return fail(app_error_from_db(db_, rc));
    it = cache_.emplace(std::move(key), st).first;
  }
  return Statement(db_, it->second, false);
}

void Conn::rollback() {
  // SQLite ends the transaction by itself on some failures, such as a full disk; a ROLLBACK would
  // then be an error.
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<std::shared_ptr<Db>> Db::open_raw(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. It supplies the message first and must then be
    // closed.
    AppError e = app_error_from_db(raw, rc);
    sqlite3_close(raw);
    return fail(std::move(e));
  }
  char* err = nullptr;
  rc = sqlite3_exec(raw,
                    "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; "
                    "PRAGMA busy_timeout = 5000;",
                    nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    AppError e = db_failure(raw, rc, err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    sqlite3_close(raw);
    return fail(std::move(e));
  }
  // The constructor is private, out of reach of std::make_shared.
  return std::shared_ptr<Db>(new Db(raw, path));
}

Db::Db(sqlite3* db, std::string path)
    : raw_(db), conn_(std::make_unique<Conn>(db)), path_(std::move(path)) {}

Conn* Db::reader() {
  if (read_tried_) return read_conn_.get();
  // Set before the attempt, so a failed open is remembered: later reads go straight to the main
  // connection without trying again.
  read_tried_ = true;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_exec(raw, "PRAGMA query_only = ON; PRAGMA busy_timeout = 5000;", nullptr, nullptr,
                      nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(raw);
    return nullptr;
  }
  read_raw_ = raw;
  read_conn_ = std::make_unique<Conn>(raw);
  return read_conn_.get();
}

Db::~Db() {
  // Each Conn goes before its raw connection, because its destructor finalises the cached
  // statements.
  read_conn_.reset();
  if (read_raw_) sqlite3_close(read_raw_);
  conn_.reset();
  sqlite3_close(raw_);
}

}  // namespace ovik
