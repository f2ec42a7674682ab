// Holds a text on the X clipboard, as a GTK program that copied it would, until it is killed.
//
//     e2e_clipboard_owner [--focus] <text>
//
// It prints "ready" once it holds the clipboard, and "read" each time another program reads the
// text, so a test can wait for a reader instead of guessing its pace. With --focus it first
// shows a small window of its own and waits until that window has the keyboard focus: without a
// window manager, that is how another program stops being the focused one.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string held;

void give_text(GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
  gtk_selection_data_set_text(data, held.c_str(), static_cast<gint>(held.size()));
  std::puts("read");
  std::fflush(stdout);
}

void lost(GtkClipboard*, gpointer) {}

void take_clipboard() {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint n = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
  gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, n, give_text,
                              lost, nullptr);
  gtk_target_table_free(targets, n);
  gtk_target_list_unref(list);
  gdk_display_sync(gdk_display_get_default());  // the selection is ours before we say so
  std::puts("ready");
  std::fflush(stdout);
}

void on_active(GObject* window, GParamSpec*, gpointer) {
  static bool done = false;
  if (done || !gtk_window_is_active(GTK_WINDOW(window))) return;
  done = true;
  take_clipboard();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool focus = argc == 3 && std::strcmp(argv[1], "--focus") == 0;
  if (argc != 2 && !focus) return 2;
  held = argv[argc - 1];
  if (focus) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), nullptr);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
  } else {
    take_clipboard();
  }
  gtk_main();
  return 0;
}
