// AppError: the one failure record of the application, and Result<T>.
// Every fallible operation that can reach a person returns Result<T>. An AppError is a plain
// value (kind + optional payload) that is copied and moved between threads freely.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ovik {

class AppError {
 public:
  enum class Kind {
    InvalidUrl,    // "invalid_url"
    Http,          // "http", payload: status
    NeedsRefresh,  // "needs_refresh", payload: status
    Network,       // "network", payload: text
    RangeIgnored,  // "range_ignored"
    Io,            // "io", payload: text
    Db,            // "db", payload: text
    NotFound,      // "not_found"
    Other,         // "other", payload: text (the sentence itself)
  };

  static AppError invalid_url() { return AppError(Kind::InvalidUrl); }
  static AppError http(uint16_t status) { return AppError(Kind::Http, status); }
  static AppError needs_refresh(uint16_t status) { return AppError(Kind::NeedsRefresh, status); }
  static AppError network(std::string text) { return AppError(Kind::Network, std::move(text)); }
  // A network failure whose text is already the whole sentence for the person.
  static AppError network_sentence(std::string text) {
    AppError e(Kind::Network, std::move(text));
    e.whole_sentence_ = true;
    return e;
  }
  static AppError range_ignored() { return AppError(Kind::RangeIgnored); }
  static AppError io(std::string text) { return AppError(Kind::Io, std::move(text)); }
  static AppError db(std::string text) { return AppError(Kind::Db, std::move(text)); }
  // A store failure as SQLite reported it: its text, its extended result code and the system's
  // errno behind an I/O failure (0 when there was none).
  static AppError db(std::string text, int result_code, int system_errno) {
    AppError e(Kind::Db, std::move(text));
    e.db_code_ = result_code;
    e.db_errno_ = system_errno;
    return e;
  }
  static AppError not_found() { return AppError(Kind::NotFound); }
  static AppError other(std::string text) { return AppError(Kind::Other, std::move(text)); }

  Kind kind() const { return kind_; }
  uint16_t status() const { return status_; }        // Http and NeedsRefresh
  const std::string& text() const { return text_; }  // Network, Io, Db, Other
  // Db: what callers decide on (a full disk, damage, a lock), taken when the failure happened,
  // since a rollback after it resets the connection's own. 0 when unknown. Never shown.
  int db_result_code() const { return db_code_; }
  int db_system_errno() const { return db_errno_; }

  // The short machine word the front end reacts to ("not_found", "http", ...).
  std::string_view code() const;
  // The sentence for the person (app_error_display).
  std::string message() const;

  // The record as the person and the front end see it; the store's codes behind a Db failure
  // are not part of it.
  bool operator==(const AppError& o) const {
    return kind_ == o.kind_ && status_ == o.status_ && text_ == o.text_ &&
           whole_sentence_ == o.whole_sentence_;
  }

 private:
  explicit AppError(Kind k) : kind_(k) {}
  AppError(Kind k, uint16_t status) : kind_(k), status_(status) {}
  AppError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}

  Kind kind_;
  uint16_t status_ = 0;
  std::string text_;
  bool whole_sentence_ = false;
  int db_code_ = 0;
  int db_errno_ = 0;
};

// A class rather than an alias so that it can be [[nodiscard]]: dropping a failure unread is a
// warning, and ignoring one on purpose takes a visible (void).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, AppError> {
  using base = std::expected<T, AppError>;

 public:
  using base::base;
  Result() = default;
  Result(const base& b) : base(b) {}
  Result(base&& b) : base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<AppError> fail(AppError e) {
  return std::unexpected(std::move(e));
}

// The record's text; everything that shows or stores an AppError as text uses it.
std::string app_error_display(const AppError& e);
// {"code": ..., "message": ...} in this order.
nlohmann::ordered_json serialize_app_error(const AppError& e);

// A file or folder failure: the operating system's description of errno `err`.
AppError app_error_from_io(int err);
AppError app_error_from_io(std::string description);

}  // namespace ovik
