#include "shell/shell_app.hpp"

#include <string_view>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "platform/desktop.hpp"
#include "shell/shell_window.hpp"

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
  return flag && platform::process_env("DOWNLOADER_AUTOMATION").value_or("") == "1";
}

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
  webkit_web_context_register_uri_scheme(web, "ovik", on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ovik");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ovik");
}

void ShellApp::allow_automation() {
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_set_automation_allowed(web, TRUE);
  g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), this);
  automated_ = true;
}

std::shared_ptr<ShellWindow> ShellApp::open_window(const WindowSpec& spec) {
  if (auto existing = window(spec.label)) return existing;
  auto w = std::make_shared<ShellWindow>(*this, spec);
  open_[spec.label] = w;
  windows().add(spec.label, w);
  w->create();
  w->present();
  return w;
}

std::shared_ptr<ShellWindow> ShellApp::window(const std::string& label) const {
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
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; },
      new std::shared_ptr<ShellWindow>(std::move(keep)),
      [](gpointer p) { delete static_cast<std::shared_ptr<ShellWindow>*>(p); });
  if (open_.empty()) gtk_main_quit();
}

}  // namespace ovik::shell
