// The windows of the front end as the core sees them: a label and a way to deliver an event.
// Also the rules that decide which pages may reach the command channel and where a navigation
// may go. No GUI toolkit here; the shell supplies the targets.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/lock_rank.hpp"

namespace ovik::app {

// One window's page. deliver_event may be called from any thread and must not block on the
// GUI thread; the shell posts the event to its main loop.
class WindowTarget {
 public:
  virtual ~WindowTarget() = default;
  virtual void deliver_event(std::string_view name, const std::string& payload_json) = 0;
};

// Events that ask the person to decide on something the browser handed over (a caught download,
// a page's links). Nothing else brings such a catch back, so one sent before a window could
// show it waits for that window instead of being lost: the first window ever added gets those
// sent while there was none, and a window's page those sent while it was loading. At most
// kHeldPromptLimit wait at each place; beyond that the oldest is dropped.
bool is_prompt_event(std::string_view name);
inline constexpr size_t kHeldPromptLimit = 32;

// Every open window by label. Thread-safe; targets are called outside the lock.
class WindowSet {
 public:
  // The first window added also gets the prompts held until then, in their order.
  void add(std::string label, std::shared_ptr<WindowTarget> target);
  void remove(std::string_view label);
  std::shared_ptr<WindowTarget> find(std::string_view label) const;
  size_t size() const;
  // Hands the event to every window; the same text goes to each. Before the first window, a
  // prompt is held for it and anything else is dropped.
  void deliver_to_all(std::string_view name, const std::string& payload_json) const;

 private:
  mutable LeafMutex mu_;
  std::map<std::string, std::shared_ptr<WindowTarget>, std::less<>> windows_;
  bool had_window_ = false;
  mutable std::vector<std::pair<std::string, std::string>> held_;  // until the first window
};

// The application's own origin.
inline constexpr std::string_view kAppOrigin = "ovik://localhost";

// A window the application itself opens: "main" or "progress-" followed by something.
bool is_app_window_label(std::string_view label);

// A page served from the application's own origin (ovik://localhost/ and below).
bool is_app_page_uri(std::string_view uri);

// An address the opener hands to the system: http or https only, one line, no blanks.
bool is_openable_url(std::string_view url);

enum class NavigationVerdict {
  Allow,        // load it in the window
  Ignore,       // drop it
  OpenOutside,  // drop it here and give it to the system's opener
};

struct NavigationRequest {
  std::string_view uri;        // of the main frame or of a frame inside it: the shell can't tell
  bool new_window = false;     // a target=_blank link, window.open, a Ctrl- or Shift-click
  bool link_clicked = false;   // the person clicked a link (not a script)
  bool with_modifier = false;  // Ctrl or Shift held
};

// Where a window's navigation may go: app pages stay, other http(s) links that the person
// clicked open outside the app, everything else is dropped. New windows are never created
// from the page.
NavigationVerdict judge_navigation(const NavigationRequest& r);

// Whether the web view should composite its layers with the GPU: only when the machine has a
// GPU render node in `dri` (/dev/dri). Without one, OpenGL is Mesa's software rasterizer, which
// compiles a shader with LLVM for each new kind of layer it draws: opening a dialog then
// held the page for seconds. Painting without compositing costs it milliseconds there.
bool gpu_compositing(const std::filesystem::path& dri = "/dev/dri");

// A rectangle on the screen in the toolkit's logical pixels.
struct ScreenBox {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenBox&) const = default;
};

// Where a window whose outer box (with the window manager's frame) is `outer` goes so that it
// lies wholly inside `area`, the part of its monitor that windows may cover: a box that is too
// large shrinks to the area, though never below the smallest outer size the window allows, then
// it moves the least distance that brings it inside. A box that is already inside stays as it is.
// When even the smallest size is larger than the area, the box starts at the area's top left.
ScreenBox fit_on_screen(ScreenBox outer, ScreenBox area, int min_width, int min_height);

}  // namespace ovik::app
