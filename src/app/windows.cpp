/*
 * Keeps the open windows by label, passes events to them, and holds the rules on labels, page
 * addresses, navigation, GPU use and window placement. WindowSet guards its map and its held
 * prompts with one lock, copies what it needs under it and calls targets after releasing it, so a
 * target may call back into the set. Until the first add, deliver_to_all only stores prompts,
 * which add then hands over. The other functions share no state; judge_navigation builds on the
 * two address checks.
 */
#include "app/windows.hpp"

#include <algorithm>

namespace ovik::app {

bool is_prompt_event(std::string_view name) {
  return name == "catch:incoming" || name == "links:incoming";
}

void WindowSet::add(std::string label, std::shared_ptr<WindowTarget> target) {
  std::vector<std::pair<std::string, std::string>> held;
  {
    std::lock_guard lock(mu_);
    // Copied, not moved: target is still needed for the held prompts once the lock is gone.
    windows_[std::move(label)] = target;
    // Never cleared, so holding ends with the first window even if remove empties the map later.
    had_window_ = true;
    held.swap(held_);
  }
  for (const auto& [name, payload] : held) target->deliver_event(name, payload);
}

void WindowSet::remove(std::string_view label) {
  std::lock_guard lock(mu_);
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

std::shared_ptr<WindowTarget> WindowSet::find(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

size_t WindowSet::size() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

void WindowSet::deliver_to_all(std::string_view name, const std::string& payload_json) const {
  std::vector<std::shared_ptr<WindowTarget>> targets;
  {
    std::lock_guard lock(mu_);
    if (!had_window_) {
      if (!is_prompt_event(name)) return;
      // Dropping before appending keeps at most 32: the 33rd prompt pushes out the first.
      if (held_.size() == kHeldPromptLimit) held_.erase(held_.begin());
      held_.emplace_back(name, payload_json);
      return;
    }
    targets.reserve(windows_.size());
    for (const auto& [label, t] : windows_) targets.push_back(t);
  }
  for (const auto& t : targets) t->deliver_event(name, payload_json);
}

bool is_app_window_label(std::string_view label) {
  constexpr std::string_view progress = "progress-";
  return label == "main" || (label.starts_with(progress) && label.size() > progress.size());
}

bool is_app_page_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  std::string_view rest = uri.substr(kAppOrigin.size());
  // "ovik://localhost.evil" or "ovik://localhost:1" are other origins.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

namespace {
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  // Only s is lowered, so prefix must be given in lower case.
  return std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
    return a == std::tolower(static_cast<unsigned char>(b));
  });
}
}  // namespace

bool is_openable_url(std::string_view url) {
  std::string_view rest;
  if (starts_with_nocase(url, "https://"))
    rest = url.substr(8);
  else if (starts_with_nocase(url, "http://"))
    rest = url.substr(7);
  else
    return false;
  if (rest.empty() || rest.front() == '/') return false;  // no host
  return std::none_of(url.begin(), url.end(), [](char c) {
    // Without the unsigned cast, a UTF-8 byte above 0x7f could be negative and be refused as a
    // control byte.
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

NavigationVerdict judge_navigation(const NavigationRequest& r) {
  const bool app_page = is_app_page_uri(r.uri);
  // Comes before the app page test, so an app page asked for in a new window is ignored: its
  // scheme is not openable.
  if (r.new_window || (r.with_modifier && r.link_clicked)) {
    return is_openable_url(r.uri) ? NavigationVerdict::OpenOutside : NavigationVerdict::Ignore;
  }
  if (app_page) return NavigationVerdict::Allow;
  // Empty frames take their parent's origin and can reach nothing.
  if (r.uri == "about:blank" || r.uri == "about:srcdoc") return NavigationVerdict::Allow;
  if (r.link_clicked && is_openable_url(r.uri)) return NavigationVerdict::OpenOutside;
  return NavigationVerdict::Ignore;
}

bool gpu_compositing(const std::filesystem::path& dri) {
  std::error_code ec;
  // A missing or unreadable folder sets ec, which ends the loop and gives false.
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

namespace {
// One axis: a length and a start that keep [start, start + length) inside [from, from + room).
void fit_axis(int& start, int& length, int from, int room, int least) {
  length = std::max(std::min(length, room), least);
  // With from 0, room 1920 and length 400, a start of 1800 becomes 1520. A length of room or more
  // must skip the clamp, whose upper bound could fall below from.
  start = length >= room ? from : std::clamp(start, from, from + room - length);
}
}  // namespace

ScreenBox fit_on_screen(ScreenBox outer, ScreenBox area, int min_width, int min_height) {
  fit_axis(outer.x, outer.width, area.x, area.width, min_width);
  fit_axis(outer.y, outer.height, area.y, area.height, min_height);
  return outer;
}

}  // namespace ovik::app
