/*
 * Fills four callbacks of a StoreStartup with GTK dialogs and shows start-up errors in the same
 * style. The waiting notice is the one window kept open between calls, so it is drawn by pumping
 * pending events by hand. The other dialogs block in gtk_dialog_run and are destroyed before their
 * function returns. The two waiting callbacks hold a plain pointer to the WaitingWindow, so the
 * caller must keep the returned object for as long as they may be called.
 */
#include "shell/startup_windows.hpp"

#include <gtk/gtk.h>

namespace ovik::shell {

namespace {

constexpr const char* kTitle = "OVIK";

// Draws what is pending without blocking: the dialogs below run before the event loop does.
void draw_pending() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// Builds the dialog without buttons and without showing it; callers add what they need. Both texts
// pass through a "%s" format, so a percent sign in a sentence is shown as it is.
GtkWidget* message_window(GtkMessageType type, const char* headline, const std::string& sentence) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", headline);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", sentence.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kTitle);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  return dialog;
}

struct WaitingWindow {
  GtkWidget* dialog = nullptr;
  ~WaitingWindow() { close(); }
  void show(const std::string& sentence) {
    // Repeated calls reuse the open window with its first sentence and only draw what is pending.
    if (!dialog) {
      dialog = message_window(GTK_MESSAGE_INFO, "Waiting for the store of downloads", sentence);
      gtk_widget_show_all(dialog);
    }
    draw_pending();
  }
  void close() {
    if (!dialog) return;
    gtk_widget_destroy(dialog);
    dialog = nullptr;
    // Destroying only queues the work on screen; pumping the events here takes the window away
    // even if start-up then keeps the thread busy.
    draw_pending();
  }
};

// A window that says one thing and returns once the person has closed it.
void tell(GtkMessageType type, const char* headline, const std::string& sentence) {
  GtkWidget* dialog = message_window(type, headline, sentence);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Close", GTK_RESPONSE_CLOSE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  draw_pending();
}

}  // namespace

std::shared_ptr<void> install_store_windows(app::StoreStartup& startup) {
  auto waiting = std::make_shared<WaitingWindow>();
  startup.waiting = [w = waiting.get()](const std::string& sentence) { w->show(sentence); };
  startup.done_waiting = [w = waiting.get()] { w->close(); };
  startup.offer_new_store = [](const std::string& sentence) {
    GtkWidget* dialog =
        message_window(GTK_MESSAGE_WARNING, "OVIK can't use its store of downloads", sentence);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Quit", GTK_RESPONSE_CANCEL,
                           "_Start with a new store", GTK_RESPONSE_ACCEPT, nullptr);
    // The Enter key picks Quit, so a new store takes a deliberate choice.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    draw_pending();
    // Closing the dialog by its frame or with Escape gives another response code, which counts as
    // a refusal just like Quit.
    return answer == GTK_RESPONSE_ACCEPT;
  };
  startup.already_running = [](const std::string& sentence) {
    tell(GTK_MESSAGE_INFO, "OVIK is already running", sentence);
  };
  return waiting;
}

void show_startup_failure(const std::string& sentence) {
  tell(GTK_MESSAGE_ERROR, "OVIK couldn't start", sentence);
}

}  // namespace ovik::shell
