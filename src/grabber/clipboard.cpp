/*
 * Turns newly copied text into grabber links by comparing each look's text hash with the one
 * before. look checks the setting, reads the text and the focus, lets clipboard_links decide, and
 * passes a taken text to the intake callback. Only the ClipboardState carries over between looks,
 * so clipboard_watch_loop must keep using the same watcher.
 */
#include "grabber/clipboard.hpp"

#include <bit>
#include <cstring>

#include "core/unicode.hpp"
#include "grabber/events.hpp"
#include "grabber/links.hpp"
#include "store/settings.hpp"

namespace ovik {

namespace {

constexpr auto kLookInterval = std::chrono::seconds(1);

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

// Reads n bytes, at most 8, lowest first, so the result is the same on any machine: the bytes 01
// 02 give 0x0201, and n = 0 gives 0.
uint64_t load_le(const unsigned char* p, size_t n) {
  uint64_t out = 0;
  for (size_t i = 0; i < n; ++i) out |= uint64_t{p[i]} << (8 * i);
  return out;
}

}  // namespace

uint64_t siphash(uint64_t k0, uint64_t k1, std::string_view data, int c, int d) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t m = load_le(p + i, 8);
    s.v3 ^= m;
    for (int r = 0; r < c; ++r) s.round();
    s.v0 ^= m;
  }
  // The closing word holds the 0 to 7 bytes left over, with the low byte of the length on top. For
  // 11 bytes the loop takes 8, the next 3 fill the low end and 11 sits in bits 56 to 63.
  const uint64_t last = load_le(p + i, n - i) | (uint64_t{n & 0xff} << 56);
  s.v3 ^= last;
  for (int r = 0; r < c; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int r = 0; r < d; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t clipboard_text_hash(std::string_view trimmed) {
  std::string bytes(trimmed);
  bytes.push_back('\xff');
  return siphash(0, 0, bytes, 1, 3);
}

std::optional<std::string> clipboard_links(ClipboardState& state,
                                           const std::optional<std::string>& text, bool focused) {
  if (!text) {
    state.seen_empty = true;
    return std::nullopt;
  }
  const std::string_view trimmed = trim_unicode_space(*text);
  const uint64_t hash = clipboard_text_hash(trimmed);
  const std::optional<uint64_t> previous = state.last_hash;
  const bool looked_before = previous || state.seen_empty;
  // Stored before any of the refusals below, while previous keeps the old value for the
  // comparison. A text seen with the window focused is therefore not taken once the focus leaves.
  state.last_hash = hash;
  if (!looked_before || previous == hash || focused) return std::nullopt;
  if (trimmed.empty() || trimmed.size() > kMaxClipboardBytes) return std::nullopt;
  if (extract_links(trimmed).empty()) return std::nullopt;
  return std::string(trimmed);
}

void ClipboardWatcher::look() {
  auto settings = load_settings(db_);
  bool on = false;
  if (settings) {
    auto it = settings->find("clipboard_watch");
    // A value of another type, such as 1 or the string "true", counts as off.
    on = it != settings->end() && it->second.is_boolean() && it->second.get<bool>();
  }
  if (!on) {
    // A failed settings load ends here too, so the first text after it is only remembered.
    state_ = {};
    return;
  }
  std::optional<std::string> text = access_.read_text ? access_.read_text() : std::nullopt;
  // Asked only when there is a text: the answer matters for nothing else.
  const bool focused = text && access_.main_window_focused && access_.main_window_focused();
  auto taken = clipboard_links(state_, text, focused);
  if (!taken) return;

  GrabberAddInput request;
  request.text = std::move(*taken);
  request.source = LinkSource::Clipboard;
  auto outcome = add_(request);
  if (!outcome || outcome->added == 0) return;  // refused or nothing new: no word to anyone
  events_.emit("clipboard:found",
               nlohmann::json(ClipboardFound{outcome->added, outcome->package_ids}));
}

void clipboard_watch_loop(ClipboardWatcher& watcher, Clock& clock, std::stop_token stop) {
  while (clock.sleep_for(kLookInterval, stop)) watcher.look();
}

}  // namespace ovik
