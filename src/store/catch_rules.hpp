// Catch rules: the file types whose browser downloads the application takes over, and the sites
// it leaves alone. Stored in their own table; read by the settings commands and the pipe's
// "hello" reply. Every operation holds the store lock for its whole run.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "store/db.hpp"

namespace ovik {

struct CatchRules {
  std::vector<std::string> file_types;
  std::vector<std::string> site_exceptions;

  bool operator==(const CatchRules&) const = default;
};

// The enabled rules, each list sorted by pattern without regard to ASCII case.
Result<CatchRules> list_catch_rules(Db& db);

// Replaces every rule in one transaction. Patterns are stored as given; within a kind a pattern
// that repeats an earlier one (ASCII case ignored) is dropped, so the first spelling stays.
// Every row gets a new id and the time of the call.
Status replace_catch_rules(Db& db, const std::vector<std::string>& file_types,
                           const std::vector<std::string>& site_exceptions);

}  // namespace ovik
