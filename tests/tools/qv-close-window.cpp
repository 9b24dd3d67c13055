// Asks the shown top-level windows of one process to close, as a window
// manager does when the user clicks a window's close button: each gets a
// WM_DELETE_WINDOW message on the display named by DISPLAY.
//
// Usage: qv-close-window <pid>
// Exit status: 0 when at least one window was asked, 1 when the process shows
// no window that takes the message, 2 on bad usage or without a display.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool property_pid(Display* display, Window window, Atom net_wm_pid, unsigned long* pid) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) != Success) {
    return false;
  }
  bool ok = type == XA_CARDINAL && format == 32 && count == 1 && data != nullptr;
  if (ok) *pid = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return ok;
}

bool takes_delete(Display* display, Window window, Atom delete_window) {
  Atom* protocols = nullptr;
  int count = 0;
  if (XGetWMProtocols(display, window, &protocols, &count) == 0) return false;
  bool found = false;
  for (int i = 0; i < count; ++i) found = found || protocols[i] == delete_window;
  XFree(protocols);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qv-close-window <pid>\n");
    return 2;
  }
  char* end = nullptr;
  unsigned long want = std::strtoul(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || want == 0) {
    std::fprintf(stderr, "qv-close-window: not a process id: %s\n", argv[1]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "qv-close-window: cannot open the display\n");
    return 2;
  }
  Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  Window root = DefaultRootWindow(display);
  Window root_out = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  int asked = 0;
  if (XQueryTree(display, root, &root_out, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      Window w = children[i];
      XWindowAttributes attrs;
      if (XGetWindowAttributes(display, w, &attrs) == 0) continue;
      if (attrs.map_state != IsViewable || attrs.override_redirect) continue;
      unsigned long pid = 0;
      if (!property_pid(display, w, net_wm_pid, &pid) || pid != want) continue;
      if (!takes_delete(display, w, delete_window)) continue;
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = protocols;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = static_cast<long>(delete_window);
      ev.xclient.data.l[1] = CurrentTime;
      if (XSendEvent(display, w, False, NoEventMask, &ev) != 0) ++asked;
    }
    if (children) XFree(children);
  }
  XSync(display, False);
  XCloseDisplay(display);
  if (asked == 0) {
    std::fprintf(stderr, "qv-close-window: process %lu shows no window to close\n", want);
    return 1;
  }
  return 0;
}
