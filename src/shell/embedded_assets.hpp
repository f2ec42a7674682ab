// The front end this program was built with (generated at build time from its build folder).
#pragma once

#include "app/assets.hpp"

namespace ovik::shell {
const app::EmbeddedAssets& embedded_assets();
}
