// Holds its one argument on the X clipboard, as a GTK program that copied it would, until it is
// killed; it prints "ready" once it holds it. The end-to-end test hands the window a link this way.
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) return 2;
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), argv[1], -1);
  gdk_display_sync(gdk_display_get_default());  // the selection is ours before we say so
  std::puts("ready");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
