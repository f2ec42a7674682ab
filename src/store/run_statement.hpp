// One statement as a whole store operation: the lock for its run, its rows changed dropped.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "store/db.hpp"

namespace ovik {

template <typename... A>
Status run_statement(Db& db, std::string_view sql, const A&... args) {
  auto r = db.with([&](Conn& c) { return c.run(sql, args...); });
  if (!r) return fail(r.error());
  return {};
}

}  // namespace ovik
