/*
 * Connects the core to GTK and WebKit: it answers page requests from the embedded assets, keeps
 * the open windows by label, and carries out the desktop operations that command tasks ask for. A
 * task on a worker thread reaches a window through on_main, which posts a closure to the main loop
 * and waits a limited time for its result. The clipboard read waits for a GTK callback instead,
 * and exit_app posts without waiting. A window leaves through window_destroyed, which ends the
 * event loop once none is left. restart_app goes round that path by replacing the whole process.
 */
#include "shell/shell_app.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "app/setup.hpp"
#include "platform/desktop.hpp"
#include "shell/main_loop.hpp"
#include "shell/shell_window.hpp"
#include "store/vault.hpp"

namespace ovik::shell {

namespace {

// Answers a request of a page from the embedded front end; nothing is read from disk.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<ShellApp*>(self_ptr);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!app::is_app_page_uri(uri)) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The origin check has to come first: on a uri shorter than the origin, remove_prefix would run
  // past its end. What is left is the path that serve_asset looks up.
  uri.remove_prefix(app::kAppOrigin.size());
  auto answer = app::serve_asset(self->context().assets, uri);
  if (!answer) {
    GError* err =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, answer.error().message().c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const gsize size = answer->body.size();
  // g_bytes_new copies the body, so WebKit can go on reading the stream after answer is gone. Each
  // unref below gives up only this function's hold, since the stream keeps the bytes and the
  // response keeps the stream.
  GBytes* bytes = g_bytes_new(answer->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!answer->csp.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", answer->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// A session drives the main window; it never gets a window of its own.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self_ptr) {
  auto* self = static_cast<ShellApp*>(self_ptr);
  // With no main window open the session gets no view.
  auto main = self->window(std::string(self->context().config->windows.front().label));
  return main ? main->view() : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
}

}  // namespace

bool automation_requested(int argc, char** argv) {
  bool flag = false;
  for (int i = 1; i < argc; ++i) flag = flag || std::string_view(argv[i]) == "--automation";
  // Only the exact text "1" counts: an unset variable reads as empty, and "true" is refused too.
  return flag && platform::process_env("DOWNLOADER_AUTOMATION").value_or("") == "1";
}

// The dispatcher's spawn function uses runtime_, so runtime_ has to stay declared before
// dispatcher_: it is then built first and destroyed after it. The function holds a bare this.
ShellApp::ShellApp(app::AppContext context)
    : context_(std::move(context)),
      runtime_(4),
      dispatcher_(
          [] {
            auto table = std::make_shared<app::CommandTable>();
            app::register_commands(*table);
            return table;
          }(),
          [this](std::function<void()> task) { runtime_.spawn(std::move(task)); }) {}

ShellApp::~ShellApp() = default;

void ShellApp::install_scheme() {
  WebKitWebContext* web = webkit_web_context_get_default();
  // WebKit keeps a bare pointer to this and gets no destroy notify, so the ShellApp has to live as
  // long as a page can ask for an asset.
  webkit_web_context_register_uri_scheme(web, "ovik", on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ovik");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ovik");
}

void ShellApp::allow_automation() {
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_set_automation_allowed(web, TRUE);
  g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), this);
  // ShellWindow::create reads this when it makes a view without a related one; views already made
  // don't change.
  automated_ = true;
}

// A label names at most one window. An existing one is returned without being brought to the
// front; raise_window does that.
std::shared_ptr<ShellWindow> ShellApp::open_window(const WindowSpec& spec) {
  if (auto existing = window(spec.label)) return existing;
  auto w = std::make_shared<ShellWindow>(*this, spec);
  // Entered in both places before create() runs; window_destroyed takes the label out of both
  // again.
  open_[spec.label] = w;
  windows().add(spec.label, w);
  // A pop-out's page runs in the main window's web process: one process for all the pages.
  auto main = spec.label == context_.config->windows.front().label
                  ? nullptr
                  : window(std::string(context_.config->windows.front().label));
  // Without an open main window the view gets its own settings and is made on the default web
  // context.
  w->create(main ? main->view() : nullptr);
  w->present();
  return w;
}

namespace {

// Runs fn on the GTK main thread and waits for its answer; at once when already there. A main
// loop that doesn't answer within 5 s gives nothing, so a command task never hangs on it.
template <typename T>
std::optional<T> on_main(std::function<T()> fn) {
  // Waiting here would block the very loop that has to run the task.
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> answer = done->get_future();
  // The closure shares the promise, so a task that runs after the caller gave up still has
  // somewhere to put its answer. It does still run, so whatever fn captures must outlive the call;
  // callers capture copies of their text.
  post_to_main([done, fn = std::move(fn)] { done->set_value(fn()); });
  if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

app::DesktopResult launch_default_for(const std::string& path) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  // A path that can't become a uri, such as a relative one, leaves uri null and err set, and the
  // launch is skipped. Both failures then end in the same code below.
  if (uri && g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
    g_free(uri);
    return {};
  }
  g_free(uri);
  // The message is copied before g_clear_error frees it.
  std::string text = err ? err->message : "no application opens it";
  g_clear_error(&err);
  return std::unexpected(text);
}

// Asks the file manager to show the file selected in its folder.
bool show_in_file_manager(const std::string& path) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  bool shown = false;
  if (uri) {
    // The null ends the array: "^as" reads strings until it meets one.
    const gchar* uris[] = {uri, nullptr};
    // This blocks the main thread for up to 2000 ms, less than the 5 s on_main waits, which leaves
    // time for reveal_path's fallback. An error or a timeout gives no reply and counts as not
    // shown.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply) {
      shown = true;
      g_variant_unref(reply);
    }
    g_free(uri);
  }
  g_object_unref(bus);
  return shown;
}

}  // namespace

void ShellApp::exit_app(int code) {
  // Stored before the quit is posted, because run() reads the code once gtk_main has returned.
  exit_code_.store(code);
  post_to_main([] { gtk_main_quit(); });
}

// On success this never returns: execve replaces the process, so neither run()'s closing steps nor
// any destructor runs. Whatever the new process relies on must be done before that call.
app::DesktopResult ShellApp::restart_app(const std::filesystem::path& program) {
  // The arguments as the kernel keeps them: NUL-separated, the program's own name first.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  // "old\0--flag\0" gives two entries, "old" and "--flag"; the closing NUL adds no empty third. An
  // unreadable file gives none, and the program's name alone is used.
  if (args.empty()) args.emplace_back(program.string());
  args[0] = program.string();
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here on.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment this process was started with: the data key, taken out of it at start so
  // that no other program sees it, goes to the new version of this one.
  std::vector<std::string> env_texts;
  if (auto key = taken_data_key_text()) env_texts.push_back("DOWNLOADER_DATA_KEY=" + *key);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  // The new process must find every write of this one in the store file itself.
  app::fold_store_log(*this);
  ::execve(program.c_str(), argv.data(), envp.data());
  // Reached only when execve failed; this process then carries on.
  return std::unexpected(std::string(g_strerror(errno)));
}

void ShellApp::raise_window(std::string_view label) {
  std::string name(label);
  on_main<bool>([this, name] {
    if (auto w = window(name)) w->present();
    // The value means nothing: on_main needs a type that fits in an optional, which void doesn't.
    return true;
  });
}

app::DesktopResult ShellApp::open_window(const app::WindowRequest& request) {
  WindowSpec spec{
      request.label,
      request.title.empty() ? std::string(context_.config->product_name) : request.title,
      request.page,
      request.width,
      request.height,
      request.min_width,
      request.min_height};
  // Two layers: an empty optional means the main loop gave no answer in time, false means no
  // window came back. After the first, the window may still open later.
  auto opened = on_main<bool>([this, spec] { return open_window(spec) != nullptr; });
  if (!opened) return std::unexpected("the window system didn't answer");
  if (!*opened) return std::unexpected("the window couldn't be created");
  return {};
}

void ShellApp::close_window(std::string_view label) {
  std::string name(label);
  on_main<bool>([this, name] {
    // gtk_widget_destroy sends no delete-event, so on_delete isn't asked and can't hide or
    // minimise the window instead.
    if (auto w = window(name); w && w->gtk_window()) gtk_widget_destroy(w->gtk_window());
    return true;
  });
}

void ShellApp::minimize_hidden_window(std::string_view label) {
  std::string name(label);
  on_main<bool>([this, name] {
    auto w = window(name);
    GtkWidget* widget = w ? w->gtk_window() : nullptr;
    // A window already visible is left as it is. present() wouldn't do here, since it deiconifies.
    if (!widget || gtk_widget_get_visible(widget)) return true;
    // Iconified before it is mapped, the window maps minimised.
    gtk_window_iconify(GTK_WINDOW(widget));
    gtk_widget_show(widget);
    return true;
  });
}

app::DesktopResult ShellApp::open_path(const std::string& path) {
  auto done = on_main<app::DesktopResult>([path] { return launch_default_for(path); });
  if (!done) return std::unexpected("the desktop didn't answer");
  return *done;
}

app::DesktopResult ShellApp::reveal_path(const std::string& path) {
  auto done = on_main<app::DesktopResult>([path]() -> app::DesktopResult {
    if (show_in_file_manager(path)) return {};
    // No file manager service: open the folder that holds it (or the folder itself).
    std::string folder = g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)
                             ? path
                             : std::string(std::string_view(path).substr(0, path.rfind('/')));
    // "/a/b.txt" gives "/a"; "/b.txt" gives an empty folder, which stands for the root.
    return launch_default_for(folder.empty() ? "/" : folder);
  });
  if (!done) return std::unexpected("the desktop didn't answer");
  return *done;
}

std::optional<std::string> ShellApp::clipboard_text() {
  using Answer = std::promise<std::optional<std::string>>;
  auto done = std::make_shared<Answer>();
  std::future<std::optional<std::string>> answer = done->get_future();
  // Asked without a nested main loop: GTK calls back once the owner of the clipboard answered.
  post_to_main([done] {
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
          // Takes back the heap-held shared_ptr that went through GTK's untyped pointer, and frees
          // it on return. It keeps the promise alive even if the caller has stopped waiting.
          std::unique_ptr<std::shared_ptr<Answer>> keep(
              static_cast<std::shared_ptr<Answer>*>(data));
          (*keep)->set_value(text ? std::optional<std::string>(text) : std::nullopt);
        },
        new std::shared_ptr<Answer>(done));
  });
  // A clipboard without text and an owner that is too slow look the same to the caller.
  if (answer.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

bool ShellApp::window_has_focus(std::string_view label) {
  std::string name(label);
  auto active = on_main<bool>([this, name] {
    auto w = window(name);
    return w && w->gtk_window() && gtk_window_is_active(GTK_WINDOW(w->gtk_window()));
  });
  // An unknown label and a main loop that doesn't answer both count as not focused.
  return active.value_or(false);
}

std::shared_ptr<ShellWindow> ShellApp::window(const std::string& label) const {
  // open_ has no lock; the operations above look windows up inside on_main for that reason.
  auto it = open_.find(label);
  return it == open_.end() ? nullptr : it->second;
}

void ShellApp::window_destroyed(const std::string& label) {
  windows().remove(label);
  auto it = open_.find(label);
  if (it == open_.end()) return;
  // Keep the object until the signal that called us has returned.
  auto keep = std::move(it->second);
  open_.erase(it);
  // The idle callback does nothing itself. Removing the source runs the destroy notify, which
  // drops this hold on the window.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; },
      new std::shared_ptr<ShellWindow>(std::move(keep)),
      [](gpointer p) { delete static_cast<std::shared_ptr<ShellWindow>*>(p); });
  if (label == "main") {
    std::vector<std::shared_ptr<ShellWindow>> rest;
    // Copied first, because each destroy below re-enters this function and erases from open_,
    // which would break a loop over the map itself.
    for (auto& [name, w] : open_) rest.push_back(w);
    for (auto& w : rest)
      if (w->gtk_window()) gtk_widget_destroy(w->gtk_window());  // each comes back here
  }
  // A pop-out closed while the main window is open leaves an entry, so the loop runs on.
  if (open_.empty()) gtk_main_quit();
}

}  // namespace ovik::shell
