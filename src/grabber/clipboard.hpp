// The clipboard watcher: links the person copies in other programs go to the link grabber.
// Once a second, while the setting clipboard_watch is true, it reads the clipboard's text and
// whether the main window has the focus; a changed text copied elsewhere, of a sane size and
// holding a link, goes to the grabber whole with the source "clipboard", and "clipboard:found"
// names the links added and exactly the packages that addition created (for the window's Undo).
// The first text after a start or a switch-on is only remembered, unless a look before it found
// the clipboard empty: then that text was copied since, and it is taken.
//
// Headless: the clipboard and the focus come through ClipboardAccess, which the shell answers on
// its own thread. The watcher's state is one 64-bit hash owned by its thread; no text is kept.
// Every failure is silent (no text, no focus, no packages, the grabber's refusal dropped).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/event_sink.hpp"
#include "grabber/intake.hpp"
#include "store/db.hpp"

namespace ovik {

inline constexpr size_t kMaxClipboardBytes = 1'000'000;

struct ClipboardState {
  std::optional<uint64_t> last_hash;  // of the last text seen; none until one was seen
  // A look found no text: whatever text comes next was copied since, so it is taken.
  bool seen_empty = false;
};

// SipHash-1-3 under a zero key of the trimmed text's bytes followed by 0xFF.
uint64_t clipboard_text_hash(std::string_view trimmed);

// SipHash with `c` compression and `d` finalisation rounds (2-4 is the common one; the watcher
// uses 1-3) of `data` under the 16-byte key k0, k1 (little-endian halves).
uint64_t siphash(uint64_t k0, uint64_t k1, std::string_view data, int c, int d);

// The text to hand to the grabber, or nothing. Remembers the new text's hash whatever the answer,
// so a text refused once is not taken later either; no text is remembered as an empty clipboard
// (the hash of the text before stays, so that text coming back is not new).
std::optional<std::string> clipboard_links(ClipboardState& state,
                                           const std::optional<std::string>& text, bool focused);

// The window system, as the watcher sees it. Either may block for a while; a failure is no text
// or no focus.
struct ClipboardAccess {
  std::function<std::optional<std::string>()> read_text;
  std::function<bool()> main_window_focused;
};

class ClipboardWatcher {
 public:
  ClipboardWatcher(Db& db, EventSink& events, ClipboardAccess access, GrabberIntake add)
      : db_(db), events_(events), access_(std::move(access)), add_(std::move(add)) {}

  // One look: the settings, the clipboard, the focus and, for a text taken, the grabber.
  void look();

 private:
  Db& db_;
  EventSink& events_;
  ClipboardAccess access_;
  GrabberIntake add_;
  ClipboardState state_;
};

// A look every second (the first a second after the start), until `stop`.
void clipboard_watch_loop(ClipboardWatcher& watcher, Clock& clock, std::stop_token stop);

}  // namespace ovik
