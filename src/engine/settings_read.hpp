// Integer settings as the engine reads them: the stored JSON text parsed as a decimal signed
// 64-bit integer; the default when missing, unparsable or unreadable. Never fails.
#pragma once

#include <cstdint>
#include <string_view>

#include "store/db.hpp"

namespace ovik {

int64_t engine_setting_i64(Db& db, std::string_view key, int64_t fallback);

}  // namespace ovik
