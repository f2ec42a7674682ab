// Looks at, closes and restores top-level X windows by their title, and plays the part of a
// window manager for minimising, for tests that run under Xvfb without one.
//
//     e2e_window_tool state <title>   prints "shown", "minimised", "hidden" or "none"
//     e2e_window_tool count <title>   prints how many windows of that title are shown
//     e2e_window_tool close <title>   asks the window to close (WM_DELETE_WINDOW), the largest of
//                                     those shown; exit 1 if none
//     e2e_window_tool close-smallest <title>   the same for the smallest shown (a dialog beside
//                                     a main window of the same title)
//     e2e_window_tool raise <title>   maps the window again, as a click on its taskbar entry
//                                     would; exit 1 if none
//     e2e_window_tool wm              until killed: minimises the windows that ask for it
//                                     (ICCCM WM_CHANGE_STATE) and keeps their WM_STATE
//     e2e_window_tool boxes           prints "x y width height title" for each shown window
//                                     that has a title, one a line
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// WM_STATE as ICCCM has it: WithdrawnState (0) when the property is missing.
long wm_state(Display* d, Window w) {
  const Atom prop = XInternAtom(d, "WM_STATE", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long state = WithdrawnState;
  if (XGetWindowProperty(d, w, prop, 0, 2, False, prop, &type, &format, &count, &after, &data) ==
          Success &&
      data && format == 32 && count >= 1)
    state = reinterpret_cast<long*>(data)[0];
  if (data) XFree(data);
  return state;
}

void set_wm_state(Display* d, Window w, long state) {
  const Atom prop = XInternAtom(d, "WM_STATE", False);
  long value[2] = {state, 0};
  XChangeProperty(d, w, prop, prop, 32, PropModeReplace, reinterpret_cast<unsigned char*>(value),
                  2);
}

enum Seen { kNone, kHidden, kMinimised, kShown };

Seen seen(Display* d, Window w) {
  XWindowAttributes attrs;
  if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) return kShown;
  return wm_state(d, w) == IconicState ? kMinimised : kHidden;
}

long area(Display* d, Window w) {
  XWindowAttributes attrs;
  return XGetWindowAttributes(d, w, &attrs) ? long{attrs.width} * attrs.height : 0;
}

// The window below `root` whose WM_NAME is `title` that is seen most (a toolkit keeps hidden
// windows of the same title around), the largest of those (a main window before the small
// windows of the same title beside it); `shown_count` counts the shown ones.
Window find(Display* d, Window root, const std::string& title, Seen& best, int& shown_count,
            bool smallest = false) {
  Window found = 0, parent = 0, root_out = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  long found_area = 0;
  best = kNone;
  shown_count = 0;
  if (!XQueryTree(d, root, &root_out, &parent, &children, &n)) return 0;
  for (unsigned int i = 0; i < n; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (title == name) {
        const Seen s = seen(d, children[i]);
        const long a = area(d, children[i]);
        shown_count += s == kShown ? 1 : 0;
        if (s > best || (s == best && (smallest ? a < found_area : a > found_area))) {
          found = children[i];
          best = s;
          found_area = a;
        }
      }
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

// The little a window manager does about minimising: a window that asks to be iconic is
// unmapped and marked IconicState; a window that maps is NormalState; one that withdraws
// itself (the synthetic UnmapNotify of ICCCM) loses its WM_STATE.
int run_wm(Display* d) {
  // A window may be gone by the time we touch it.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Atom change = XInternAtom(d, "WM_CHANGE_STATE", False);
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == ClientMessage && ev.xclient.message_type == change &&
        ev.xclient.data.l[0] == IconicState) {
      set_wm_state(d, ev.xclient.window, IconicState);
      XUnmapWindow(d, ev.xclient.window);
    } else if (ev.type == MapNotify) {
      set_wm_state(d, ev.xmap.window, NormalState);
    } else if (ev.type == UnmapNotify && ev.xunmap.send_event) {
      XDeleteProperty(d, ev.xunmap.window, XInternAtom(d, "WM_STATE", False));
    }
    XFlush(d);
  }
}

// The title as the toolkit wrote it in UTF-8 (_NET_WM_NAME); WM_NAME holds Latin-1.
std::string utf8_title(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after,
                         &data) == Success &&
      data && format == 8)
    title.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return title;
}

// Each shown top-level window with a title: its place on the screen, its size and its title.
int print_boxes(Display* d) {
  const Window root = DefaultRootWindow(d);
  Window parent = 0, root_out = 0, child = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root_out, &parent, &children, &n)) return 1;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    const std::string title = utf8_title(d, children[i]);
    if (title.empty()) continue;
    int x = 0, y = 0;
    XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &child);
    std::printf("%d %d %d %d %s\n", x, y, attrs.width, attrs.height, title.c_str());
  }
  if (children) XFree(children);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool wm = argc == 2 && std::strcmp(argv[1], "wm") == 0;
  const bool boxes = argc == 2 && std::strcmp(argv[1], "boxes") == 0;
  if (argc != 3 && !wm && !boxes) {
    std::fprintf(stderr, "usage: %s state|count|close|close-smallest|raise <title> | wm | boxes\n",
                 argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  if (wm) return run_wm(d);
  if (boxes) return print_boxes(d);
  Seen state = kNone;
  int shown_count = 0;
  std::string action = argv[1];
  const bool smallest = action == "close-smallest";
  if (smallest) action = "close";
  Window w = find(d, DefaultRootWindow(d), argv[2], state, shown_count, smallest);
  if (action == "state") {
    const char* names[] = {"none", "hidden", "minimised", "shown"};
    std::puts(names[state]);
    return 0;
  }
  if (action == "count") {
    std::printf("%d\n", shown_count);
    return 0;
  }
  if (action != "raise" && action != "close") return 2;
  if (!w) return 1;
  if (action == "raise") {
    XMapRaised(d, w);
  } else {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
  }
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
