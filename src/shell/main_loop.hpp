// Moving work onto the GTK main thread. Everything that touches a widget or a web view runs
// there; other threads post a closure. Posted closures run in the order they were posted.
// Every GTK, WebKit and GLib object of the shell is made, used and released on the main thread
// only; debug builds check it where the shell hands such objects to work of other threads.
#pragma once

#include <functional>

namespace ovik::shell {

void post_to_main(std::function<void()> fn);

// Marks the calling thread as the main thread: run() does, before the first widget is made.
void mark_main_thread();
// True on the thread mark_main_thread() marked. Any thread.
bool on_main_thread();
// Debug builds: aborts, naming `what`, when called off the main thread. Other builds: nothing.
void assert_main_thread(const char* what);

}  // namespace ovik::shell
