#include "shell/shell_window.hpp"

#include <algorithm>
#include <optional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "app/clock.hpp"
#include "app/config/permissions.hpp"
#include "app/event_sink.hpp"
#include "core/json_reader.hpp"
#include "shell/ipc_bridge_js.hpp"
#include "shell/main_loop.hpp"

namespace ovik::shell {

namespace {

// A script message's reply object and its script context, held from the message until the
// answer reached the page. Made, used and released on the main thread only.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {
    assert_main_thread("a script reply made");
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    assert_main_thread("a script reply released");
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  void answer(const app::Answer& a) {
    assert_main_thread("a script reply answered");
    // Read as bytes: from a C string the text would first be widened to two bytes a letter
    // (milliseconds of this thread for each page of a long list), then narrowed again.
    const std::string& text = a.envelope();
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* v = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

// Any thread to the main thread, once, behind every event the window had queued before it.
// The command's Reply and the closure it posts share the PendingReply; whichever copy goes
// last, on whatever thread, the release itself runs on the main thread.
app::Reply main_thread_reply(WebKitScriptMessageReply* reply, JSCContext* context,
                             std::weak_ptr<ShellWindow> window) {
  std::shared_ptr<PendingReply> pending(new PendingReply(reply, context), [](PendingReply* p) {
    if (on_main_thread())
      delete p;
    else
      post_to_main([p] { delete p; });
  });
  return [pending, window = std::move(window)](app::Answer a) {
    post_to_main([pending, window, a = std::move(a)] {
      if (auto w = window.lock()) w->flush_events_now();
      pending->answer(a);
    });
  };
}

void refuse(WebKitScriptMessageReply* reply, JSCContext* context, std::string text) {
  PendingReply(reply, context).answer(app::Answer::refused(std::move(text)));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer self_ptr) {
  auto* self = static_cast<ShellWindow*>(self_ptr);
  JSCContext* context = jsc_value_get_context(message);
  // Only the application's own pages in its own windows reach the core.
  const bool app_page = self->shows_app_page();
  if (!app_page || !app::is_app_window_label(self->label())) {
    refuse(reply, context, "This page can't use the application.");
    return TRUE;
  }
  if (!jsc_value_is_string(message)) {
    refuse(reply, context, "malformed call");
    return TRUE;
  }
  char* raw = jsc_value_to_string(message);
  nlohmann::json msg = parse_json_bounded(raw).value_or(nlohmann::json());
  g_free(raw);
  if (!msg.is_object() || !msg.contains("op") || !msg["op"].is_string()) {
    refuse(reply, context, "malformed call");
    return TRUE;
  }
  const std::string op = msg["op"];
  auto text_field = [&](const char* key) {
    auto it = msg.find(key);
    return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
  };

  if (op == "invoke") {
    app::Call call{text_field("cmd"), text_field("args"), self->app().shared_from_this(),
                   main_thread_reply(reply, context, self->weak_from_this())};
    self->app().dispatcher().dispatch(std::move(call));
    return TRUE;
  }
  if (!config::window_may_call(op, self->label(), app_page)) {
    refuse(reply, context, fmt::format("{} not allowed on window {}", op, self->label()));
    return TRUE;
  }
  run_shell_operation(*self, op, text_field("args"),
                      main_thread_reply(reply, context, self->weak_from_this()));
  return TRUE;
}

void open_outside(const char* uri) {
  if (!uri || !app::is_openable_url(uri)) return;
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
    fmt::print(stderr, "opener: {}\n", err ? err->message : "failed");
    g_clear_error(&err);
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const guint mods = webkit_navigation_action_get_modifiers(action);
  app::NavigationRequest r;
  r.uri = uri ? uri : "";
  r.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  r.link_clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  r.with_modifier = (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  switch (app::judge_navigation(r)) {
    case app::NavigationVerdict::Allow:
      return FALSE;  // WebKit's default: load it
    case app::NavigationVerdict::OpenOutside:
      open_outside(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case app::NavigationVerdict::Ignore:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  return FALSE;
}

// The add-links dialog reads the clipboard when it opens. WebKit asks before a page reads text
// that another program copied; our own page may, anything else is refused as by default.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  if (!WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return FALSE;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && app::is_app_page_uri(uri))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

// A page never gets a window of its own; the policy above has already opened http(s) outside.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<ShellWindow*>(self_ptr);
  ShellApp& app = self->app();
  auto action = app::handle_close_request(self->label(), app,
                                          [&app] { return app::read_close_to_tray(app); });
  switch (action) {
    case app::CloseAction::Hide:
      gtk_widget_hide(widget);
      return TRUE;
    case app::CloseAction::Minimize:
      gtk_window_iconify(GTK_WINDOW(widget));
      return TRUE;
    case app::CloseAction::Close:
      return FALSE;
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, void* self) {
  auto* window = static_cast<ShellWindow*>(self);
  if (event == WEBKIT_LOAD_STARTED) window->page_load_started();
  if (event == WEBKIT_LOAD_FINISHED) window->page_load_finished();
}

// A page that names itself names its window: a pop-out shows its download's name. The title
// that the page has before its script names it (every page's, the product's name) never
// replaces a window's own.
void on_title_changed(WebKitWebView* view, GParamSpec*, void* self_ptr) {
  auto* self = static_cast<ShellWindow*>(self_ptr);
  const char* title = webkit_web_view_get_title(view);
  if (!title || !*title || !self->gtk_window()) return;
  if (std::string_view(title) == self->app().context().config->product_name) return;
  gtk_window_set_title(GTK_WINDOW(self->gtk_window()), title);
}

// The work area (the monitor less its panels) of the monitor `window` is on; of the primary
// monitor, or the first, when it is not shown.
app::ScreenBox work_area(GtkWidget* window) {
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* shown =
      window && gtk_widget_get_mapped(window) ? gtk_widget_get_window(window) : nullptr;
  GdkMonitor* monitor = shown ? gdk_display_get_monitor_at_window(display, shown) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle r{};
  gdk_monitor_get_workarea(monitor, &r);
  return {r.x, r.y, r.width, r.height};
}

// A shown window's outer box, its frame from the window manager included, and how much wider
// and taller than the inside that is.
struct OuterBox {
  app::ScreenBox box;
  int extra_width = 0;
  int extra_height = 0;
};

std::optional<OuterBox> outer_box(GtkWidget* window) {
  if (!window || !gtk_widget_get_mapped(window)) return std::nullopt;
  GdkWindow* w = gtk_widget_get_window(window);
  GdkRectangle frame{};
  gdk_window_get_frame_extents(w, &frame);
  return OuterBox{{frame.x, frame.y, frame.width, frame.height},
                  std::max(0, frame.width - gdk_window_get_width(w)),
                  std::max(0, frame.height - gdk_window_get_height(w))};
}

}  // namespace

ShellWindow::ShellWindow(ShellApp& app, WindowSpec spec) : app_(app), spec_(std::move(spec)) {}

ShellWindow::~ShellWindow() = default;

void ShellWindow::create(WebKitWebView* related) {
  content_ = webkit_user_content_manager_new();
  const char* const allow[] = {"ovik://localhost/*", nullptr};
  WebKitUserScript* bridge = webkit_user_script_new(
      std::string(kIpcBridgeJs).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content_, bridge);
  webkit_user_script_unref(bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "ovik", nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::ovik", G_CALLBACK(on_message),
                   this);

  // A related view shares the web process (and the web context) of `related`; the content
  // manager is this window's own, so its messages name this window. Its settings are the related
  // view's own object: a page whose settings differ from those its process already runs with
  // brings the web process down. The settings are whole before the first page is made, so no
  // page ever starts with other values. A related view is under automation when `related` is.
  WebKitSettings* settings = nullptr;
  if (related) {
    settings = WEBKIT_SETTINGS(g_object_ref(webkit_web_view_get_settings(related)));
  } else {
    settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (!app::gpu_compositing())
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  view_ =
      related
          ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_,
                                         "settings", settings, "related-view", related, nullptr))
          : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_,
                                         "settings", settings, "web-context",
                                         webkit_web_context_get_default(),
                                         "is-controlled-by-automation", app_.automated(), nullptr));
  g_object_unref(settings);  // the view holds it
  g_object_unref(content_);  // the view holds it
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), spec_.title.c_str());
  g_signal_connect(view_, "notify::title", G_CALLBACK(on_title_changed), this);
  // Sized to fit its screen before it is shown. Its frame isn't known yet; the main window's
  // frame, when that is shown, is the same window manager's, so it stands in for this one's.
  GtkWidget* near = related ? gtk_widget_get_toplevel(GTK_WIDGET(related)) : nullptr;
  const auto near_box = outer_box(near);
  const int extra_width = near_box ? near_box->extra_width : 0;
  const int extra_height = near_box ? near_box->extra_height : 0;
  const app::ScreenBox area = work_area(near);
  const app::ScreenBox fitted =
      area.width > 0 && area.height > 0
          ? app::fit_on_screen(
                {area.x, area.y, spec_.width + extra_width, spec_.height + extra_height}, area,
                spec_.min_width + extra_width, spec_.min_height + extra_height)
          : app::ScreenBox{0, 0, spec_.width + extra_width, spec_.height + extra_height};
  gtk_window_set_default_size(GTK_WINDOW(window_), fitted.width - extra_width,
                              fitted.height - extra_height);
  GdkGeometry hints{};
  hints.min_width = spec_.min_width;
  hints.min_height = spec_.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);

  const bool twelve_hour = app::writes_twelve_hour(app::system_time_format());
  std::string uri =
      fmt::format("{}/{}", app::kAppOrigin, app::page_with_clock(spec_.page, twelve_hour));
  webkit_web_view_load_uri(view_, uri.c_str());
}

void ShellWindow::present() {
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

bool ShellWindow::shows_app_page() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && app::is_app_page_uri(uri);
}

void ShellWindow::on_destroy(GtkWidget*, void* self_ptr) {
  auto* self = static_cast<ShellWindow*>(self_ptr);
  self->view_ = nullptr;
  self->window_ = nullptr;
  std::string label = self->label();
  self->app_.window_destroyed(label);  // may drop the last reference to self
}

// Once shown, the window's real frame is known: whatever of it lies off the work area of its
// monitor is brought back on, by a move and, where it is taller or wider, a smaller size.
int ShellWindow::on_map(GtkWidget* widget, void*, void* self_ptr) {
  auto* self = static_cast<ShellWindow*>(self_ptr);
  if (self->placed_) return FALSE;
  self->placed_ = true;
  const auto outer = outer_box(widget);
  const app::ScreenBox area = work_area(widget);
  if (!outer || area.width <= 0 || area.height <= 0) return FALSE;
  const app::ScreenBox fitted =
      app::fit_on_screen(outer->box, area, self->spec_.min_width + outer->extra_width,
                         self->spec_.min_height + outer->extra_height);
  if (fitted.width != outer->box.width || fitted.height != outer->box.height)
    gtk_window_resize(GTK_WINDOW(widget), fitted.width - outer->extra_width,
                      fitted.height - outer->extra_height);
  // The window's gravity is the top left, so a move places the frame's top left corner.
  if (fitted.x != outer->box.x || fitted.y != outer->box.y)
    gtk_window_move(GTK_WINDOW(widget), fitted.x, fitted.y);
  return FALSE;
}

void ShellWindow::page_load_started() {
  page_loaded_ = false;
  // The old page will not finish its calls: the new one starts with none in flight.
  ++page_loads_;
  calls_in_flight_ = 0;
}

void ShellWindow::page_load_finished() {
  if (!shows_app_page()) return;
  // The page's scripts have run; a listener not there yet finds the event held by the bridge.
  page_loaded_ = true;
  auto early = std::move(early_prompts_);
  early_prompts_.clear();
  if (!early.empty()) send_batch(early);
  schedule_flush();
}

void ShellWindow::deliver_event(std::string_view name, const std::string& payload_json) {
  bool wake = false;
  {
    std::lock_guard lock(queue_mu_);
    queued_.emplace_back(std::string(name), payload_json);
    wake = !std::exchange(wake_posted_, true);
  }
  if (!wake) return;
  std::weak_ptr<ShellWindow> weak = weak_from_this();
  post_to_main([weak] {
    if (auto self = weak.lock()) self->schedule_flush();
  });
}

void ShellWindow::schedule_flush() {
  if (flush_timer_ || calls_in_flight_ > 0) return;  // the timer or the call's end comes back here
  {
    std::lock_guard lock(queue_mu_);
    if (queued_.empty()) return;
  }
  const int64_t due_us = last_sent_us_ + int64_t{kEventSpacingMs} * 1000;
  const int64_t now_us = g_get_monotonic_time();
  if (now_us >= due_us) {
    send_queued();
    return;
  }
  const auto wait_ms = static_cast<guint>((due_us - now_us + 999) / 1000);
  // The timer keeps only a weak hold: a window gone by then is left alone.
  flush_timer_ =
      g_timeout_add_full(G_PRIORITY_DEFAULT, wait_ms, &ShellWindow::on_flush_timer,
                         new std::weak_ptr<ShellWindow>(weak_from_this()),
                         [](gpointer p) { delete static_cast<std::weak_ptr<ShellWindow>*>(p); });
}

int ShellWindow::on_flush_timer(void* weak_ptr) {
  auto self = static_cast<std::weak_ptr<ShellWindow>*>(weak_ptr)->lock();
  if (!self) return G_SOURCE_REMOVE;
  self->flush_timer_ = 0;
  self->schedule_flush();
  return G_SOURCE_REMOVE;
}

void ShellWindow::flush_events_now() {
  if (flush_timer_) {
    g_source_remove(flush_timer_);
    flush_timer_ = 0;
  }
  send_queued();
}

void ShellWindow::send_queued() {
  std::vector<Event> taken;
  {
    std::lock_guard lock(queue_mu_);
    taken.swap(queued_);
    wake_posted_ = false;
  }
  if (!view_) return;
  // Decided per event as it leaves, in order: prompts wait for the page's load, anything else
  // for a page that is not the application's own is dropped.
  std::vector<Event> batch;
  batch.reserve(taken.size());
  const bool app_page = shows_app_page();
  for (auto& event : taken) {
    if (!page_loaded_ && app::is_prompt_event(event.first)) {
      auto& early = early_prompts_;
      if (early.size() == app::kHeldPromptLimit) early.erase(early.begin());
      early.push_back(std::move(event));
      continue;
    }
    if (app_page) batch.push_back(std::move(event));
  }
  if (!batch.empty()) send_batch(batch);
}

namespace {

// What a script call's end needs: the window, if it is still there, and the page it went to.
struct BatchDone {
  std::weak_ptr<ShellWindow> window;
  uint64_t page_load;
};

}  // namespace

void ShellWindow::send_batch(const std::vector<Event>& events) {
  // One JSON array of [name, payload] pairs; each payload is the core's JSON text as it is.
  std::string text = "[";
  for (const auto& [name, payload] : events) {
    if (text.size() > 1) text += ',';
    text += '[';
    text += nlohmann::json(name).dump();
    text += ',';
    text += payload.empty() ? std::string_view("null") : std::string_view(payload);
    text += ']';
  }
  text += ']';
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "batch", g_variant_new_string(text.c_str()));
  ++calls_in_flight_;
  last_sent_us_ = g_get_monotonic_time();
  webkit_web_view_call_async_javascript_function(
      view_, "window.__OVIK_IPC__ && window.__OVIK_IPC__._emitBatch(batch);", -1,
      g_variant_builder_end(&b), nullptr, nullptr, nullptr, &ShellWindow::on_batch_done,
      new BatchDone{weak_from_this(), page_loads_});
}

void ShellWindow::on_batch_done(GObject* view, GAsyncResult* result, void* done_ptr) {
  std::unique_ptr<BatchDone> done(static_cast<BatchDone*>(done_ptr));
  GError* err = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (value) g_object_unref(value);
  // A page that threw has its own console; the events are gone either way.
  g_clear_error(&err);
  auto self = done->window.lock();
  if (!self || done->page_load != self->page_loads_) return;
  if (self->calls_in_flight_ > 0) --self->calls_in_flight_;
  self->schedule_flush();
}

}  // namespace ovik::shell
