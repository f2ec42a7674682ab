// The shell's own operations for pages: the native folder picker, the opener for web links and
// desktop notifications. All run on the main thread and answer through the call's reply.
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/windows.hpp"
#include "core/json_reader.hpp"
#include "shell/shell_window.hpp"

namespace ovik::shell {

namespace {

std::string text_of(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void pick_folder(ShellWindow& window, const nlohmann::json& args, app::Reply reply) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new("Choose a folder", GTK_WINDOW(window.gtk_window()),
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  if (std::string start = text_of(args, "defaultPath"); !start.empty())
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
  auto* held = new app::Reply(std::move(reply));
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                     std::unique_ptr<app::Reply> r(static_cast<app::Reply*>(p));
                     nlohmann::ordered_json result = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // One folder or nothing: a list or no path counts as a cancel.
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       if (names && !names->next) result = static_cast<const char*>(names->data);
                       g_slist_free_full(names, g_free);
                     }
                     (*r)(app::Answer::ok(std::move(result)));
                     g_object_unref(d);
                   }),
                   held);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void open_url(const nlohmann::json& args, app::Reply reply) {
  std::string url = text_of(args, "url");
  if (!app::is_openable_url(url)) {
    reply(app::Answer::refused("Only http and https links can be opened."));
    return;
  }
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    std::string text = err ? err->message : "The link couldn't be opened.";
    g_clear_error(&err);
    reply(app::Answer::refused(text));
    return;
  }
  reply(app::Answer::ok(nullptr));
}

// Shows one notification on a worker thread: the server's answer is a round trip over the
// session bus, which would hold the window still while failures come in by the hundred.
void show_notification(GTask* task, void*, void* data, GCancellable*) {
  auto* text = static_cast<std::pair<std::string, std::string>*>(data);
  // Notification servers read the body as markup: escape it so it shows as written.
  char* body = g_markup_escape_text(text->second.c_str(), -1);
  NotifyNotification* n = notify_notification_new(text->first.c_str(), body, nullptr);
  g_free(body);
  GError* err = nullptr;
  if (!notify_notification_show(n, &err)) g_clear_error(&err);  // never breaks the caller
  g_object_unref(n);
  g_task_return_boolean(task, TRUE);
}

void notify(const nlohmann::json& args, app::Reply reply) {
  auto* text =
      new std::pair<std::string, std::string>(text_of(args, "title"), text_of(args, "body"));
  GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
  g_task_set_task_data(
      task, text, [](void* p) { delete static_cast<std::pair<std::string, std::string>*>(p); });
  g_task_run_in_thread(task, show_notification);
  g_object_unref(task);
  reply(app::Answer::ok(nullptr));
}

}  // namespace

void run_shell_operation(ShellWindow& window, const std::string& op, const std::string& args_text,
                         app::Reply reply) {
  nlohmann::json args = parse_json_bounded(args_text).value_or(nlohmann::json::object());
  if (!args.is_object()) args = nlohmann::json::object();
  if (op == "plugin:dialog|open") return pick_folder(window, args, std::move(reply));
  if (op == "plugin:opener|open_url") return open_url(args, std::move(reply));
  if (op == "plugin:notification|notify") return notify(args, std::move(reply));
  if (op == "plugin:notification|is_permission_granted") return reply(app::Answer::ok(true));
  if (op == "plugin:notification|request_permission") return reply(app::Answer::ok("granted"));
  reply(app::Answer::refused(fmt::format("{} not found", op)));
}

}  // namespace ovik::shell
