// Moving work onto the GTK main thread. Everything that touches a widget or a web view runs
// there; other threads post a closure. Posted closures run in the order they were posted.
#pragma once

#include <functional>

namespace ovik::shell {

void post_to_main(std::function<void()> fn);

}  // namespace ovik::shell
