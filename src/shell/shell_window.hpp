// One window of the front end: a GtkWindow holding a WebKitWebView that shows an app page.
// Only the application's own pages in windows labelled "main" or "progress-{id}" reach the
// command channel; navigations away from the app are dropped or given to the system's opener,
// and the page can never open a window of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/windows.hpp"
#include "core/lock_rank.hpp"
#include "shell/shell_app.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _GObject GObject;
typedef struct _GAsyncResult GAsyncResult;

namespace ovik::shell {

class ShellWindow : public app::WindowTarget, public std::enable_shared_from_this<ShellWindow> {
 public:
  ShellWindow(ShellApp& app, WindowSpec spec);
  ~ShellWindow() override;

  // Builds the widgets and loads the page (main thread). With `related`, the page runs in that
  // view's web process, with the same settings and this window's own script channel and
  // permissions. The window opens wholly inside the work area of the monitor it lands on
  // (app::fit_on_screen): sized to fit before it is shown, moved in once it is.
  void create(WebKitWebView* related = nullptr);
  void present();

  const std::string& label() const { return spec_.label; }
  GtkWidget* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // The page now shown is one of the application's own.
  bool shows_app_page() const;

  // Any thread, never blocks on the main thread: queues the event for the page. The queue goes
  // to the page as one script call carrying the events in the order they came: at once when
  // the page is idle, then at most once a frame (kEventSpacingMs) and never while the page
  // still runs the last one, so a burst costs the page a few calls instead of one per event.
  // Nothing is armed while nothing is queued.
  void deliver_event(std::string_view name, const std::string& payload_json) override;
  // Main thread: hands whatever is queued to the page now, whether or not it is busy. Every
  // answer to the page calls this first, so that an answer never overtakes an event that came
  // before it and never waits behind the frame's gathering.
  void flush_events_now();
  // The view's load signal: a load began; the page finished loading (its prompts go out).
  void page_load_started();
  void page_load_finished();

  ShellApp& app() const { return app_; }

 private:
  using Event = std::pair<std::string, std::string>;
  static constexpr int kEventSpacingMs = 16;

  static void on_destroy(GtkWidget*, void* self);
  static int on_map(GtkWidget*, void* event, void* self);
  static int on_flush_timer(void* weak_window);
  static void on_batch_done(GObject* view, GAsyncResult* result, void* done);
  // Main thread: sends the queue now, arms the one timer, or leaves it to the end of the call
  // in flight, which comes back here.
  void schedule_flush();
  void send_queued();
  void send_batch(const std::vector<Event>& events);

  ShellApp& app_;
  WindowSpec spec_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  // Main thread only. Until the page has loaded, prompts wait here (app::is_prompt_event).
  bool page_loaded_ = false;
  // Main thread only: the window has been brought onto its screen after it was first shown;
  // after that, where the person puts it is theirs.
  bool placed_ = false;
  std::vector<Event> early_prompts_;

  // Guards queued_ and wake_posted_ only (a leaf: deliver_event may run under core locks).
  LeafMutex queue_mu_;
  std::vector<Event> queued_;
  // A wake is on its way to, or held by, the main thread; cleared when the queue is taken, so
  // events queued meanwhile post nothing.
  bool wake_posted_ = false;
  // Main thread only: the armed timer (0: none), calls the page has not finished yet (counted
  // per page load: a new page starts from none), and when the last call went out.
  unsigned flush_timer_ = 0;
  int calls_in_flight_ = 0;
  uint64_t page_loads_ = 0;
  int64_t last_sent_us_ = 0;
};

}  // namespace ovik::shell
