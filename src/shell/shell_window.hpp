// One window of the front end: a GtkWindow holding a WebKitWebView that shows an app page.
// Only the application's own pages in windows labelled "main" or "progress-{id}" reach the
// command channel; navigations away from the app are dropped or given to the system's opener,
// and the page can never open a window of its own.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/windows.hpp"
#include "shell/shell_app.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace ovik::shell {

class ShellWindow : public app::WindowTarget, public std::enable_shared_from_this<ShellWindow> {
 public:
  ShellWindow(ShellApp& app, WindowSpec spec);
  ~ShellWindow() override;

  // Builds the widgets and loads the page (main thread).
  void create();
  void present();

  const std::string& label() const { return spec_.label; }
  GtkWidget* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // The page now shown is one of the application's own.
  bool shows_app_page() const;

  // Any thread: posts the event to the page.
  void deliver_event(std::string_view name, const std::string& payload_json) override;
  // The view's load signal: a load began; the page finished loading (its prompts go out).
  void page_load_started();
  void page_load_finished();

  ShellApp& app() const { return app_; }

 private:
  static void on_destroy(GtkWidget*, void* self);
  void run_emit(const std::string& name, const std::string& payload_json);

  ShellApp& app_;
  WindowSpec spec_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  // Main thread only. Until the page has loaded, prompts wait here (app::is_prompt_event).
  bool page_loaded_ = false;
  std::vector<std::pair<std::string, std::string>> early_prompts_;
};

}  // namespace ovik::shell
