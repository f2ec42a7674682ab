// StoreReads: what the store's statements cost while it lives, for tests that hold a cost to a
// bound. It counts the rows the statements answered and the steps of SQLite's virtual machine
// they took: a query that walks N rows takes at least N steps even when it answers one row, so
// a bounded step count shows the plan seeks instead of scanning.
// Installs the connection's trace hook (one StoreReads per store at a time); the statements may
// run on any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include <sqlite3.h>

#include "store/db.hpp"

namespace ovik::test {

class StoreReads {
 public:
  explicit StoreReads(Db& db) : raw_(db.with([](Conn& c) { return c.raw(); })) {
    sqlite3_trace_v2(raw_, SQLITE_TRACE_ROW | SQLITE_TRACE_PROFILE, &StoreReads::trace, this);
  }
  ~StoreReads() { sqlite3_trace_v2(raw_, 0, nullptr, nullptr); }
  StoreReads(const StoreReads&) = delete;
  StoreReads& operator=(const StoreReads&) = delete;

  uint64_t rows() const { return rows_; }
  uint64_t steps() const { return steps_; }

 private:
  static int trace(unsigned kind, void* self, void* stmt, void*) {
    auto* me = static_cast<StoreReads*>(self);
    auto* s = static_cast<sqlite3_stmt*>(stmt);
    if (kind == SQLITE_TRACE_ROW) ++me->rows_;
    // The statement's steps since its last report, reset so that a cached statement run again
    // counts only its new run.
    if (kind == SQLITE_TRACE_PROFILE)
      me->steps_ += static_cast<uint64_t>(sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1));
    return 0;
  }

  sqlite3* raw_;
  std::atomic<uint64_t> rows_{0};
  std::atomic<uint64_t> steps_{0};
};

}  // namespace ovik::test
