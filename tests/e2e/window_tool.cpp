// Looks at and closes a top-level X window by its title, as a window manager would, for tests
// that run under Xvfb without one.
//
//     e2e_window_tool state <title>   prints "shown", "hidden" or "none"
//     e2e_window_tool close <title>   asks the window to close (WM_DELETE_WINDOW); exit 1 if none
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The first window below `root` whose WM_NAME is `title`; a shown one wins over a hidden one.
Window find(Display* d, Window root, const std::string& title, bool& shown) {
  Window found = 0, parent = 0, root_out = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root_out, &parent, &children, &n)) return 0;
  for (unsigned int i = 0; i < n; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (title == name) {
        XWindowAttributes attrs;
        bool viewable =
            XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable;
        if (!found || (viewable && !shown)) {
          found = children[i];
          shown = viewable;
        }
      }
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s state|close <title>\n", argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  bool shown = false;
  Window w = find(d, DefaultRootWindow(d), argv[2], shown);
  if (std::strcmp(argv[1], "state") == 0) {
    std::puts(!w ? "none" : shown ? "shown" : "hidden");
    return 0;
  }
  if (!w) return 1;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
