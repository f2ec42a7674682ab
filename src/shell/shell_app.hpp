// The desktop shell: GTK 3 windows, each showing the embedded front end in a WebKitGTK view.
// Owns the windows, the command dispatcher and the worker pool of command tasks. Every member
// function runs on the GTK main thread unless its comment says otherwise.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "app/app_context.hpp"
#include "app/app_handle.hpp"
#include "app/dispatcher.hpp"
#include "app/runtime.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace ovik::shell {

class ShellWindow;

struct WindowSpec {
  std::string label;
  std::string title;
  std::string page;  // path below the app origin, e.g. "index.html?window=progress&id=1"
  int width = 0, height = 0, min_width = 0, min_height = 0;
};

class ShellApp : public app::AppHandle, public std::enable_shared_from_this<ShellApp> {
 public:
  explicit ShellApp(app::AppContext context);
  ~ShellApp() override;

  const app::AppContext& context() const { return context_; }
  const app::Dispatcher& dispatcher() const { return dispatcher_; }

  // Registers the ovik:// scheme on the web context; once, before the first window.
  void install_scheme();

  // Lets a WebDriver session drive the main window (end-to-end tests only); before the first
  // window, which is then created as controlled by automation.
  void allow_automation();
  bool automated() const { return automated_; }

  // Opens a window and shows it; a window with that label already open is returned as it is.
  std::shared_ptr<ShellWindow> open_window(const WindowSpec& spec);

  // The core's desktop operations; callable from any thread (each runs on the main thread).
  void raise_window(std::string_view label) override;
  app::DesktopResult open_window(const app::WindowRequest& request) override;
  void close_window(std::string_view label) override;
  void minimize_hidden_window(std::string_view label) override;
  app::DesktopResult open_path(const std::string& path) override;
  app::DesktopResult reveal_path(const std::string& path) override;
  std::optional<std::string> clipboard_text() override;
  bool window_has_focus(std::string_view label) override;
  std::shared_ptr<ShellWindow> window(const std::string& label) const;
  // Stops the event loop; run() then ends the process with `code`.
  void exit_app(int code) override;
  // Starts `program` in place of this process with the arguments this one was started with.
  app::DesktopResult restart_app(const std::filesystem::path& program) override;
  int exit_code() const { return exit_code_.load(); }

  // Called by a window when it is gone. The main window takes every pop-out with it, since a
  // pop-out left alone would keep the application running with no way back to it; the last
  // window ends the event loop.
  void window_destroyed(const std::string& label);

 private:
  app::AppContext context_;
  app::Runtime runtime_;
  app::Dispatcher dispatcher_;
  std::map<std::string, std::shared_ptr<ShellWindow>> open_;
  bool automated_ = false;
  std::atomic<int> exit_code_{0};
};

// Whether this start may be driven by WebDriver: the --automation flag that WebKitWebDriver
// passes and DOWNLOADER_AUTOMATION=1, both, so that a normal start never allows it.
bool automation_requested(int argc, char** argv);

// The shell's own operations that pages may call (folder picker, opener, notifications); the
// window's permission has been checked. `args` is the operation's JSON text.
void run_shell_operation(ShellWindow& window, const std::string& op, const std::string& args,
                         app::Reply reply);

}  // namespace ovik::shell
