// Presses keys on the display named by DISPLAY through the XTEST extension, as
// a user at the keyboard would: each argument is a key name ("Escape",
// "Return", "Tab") or "text:" followed by letters and digits to type.
//
// Usage: qv-x-keys <key>...
// Exit status: 0 when every key was sent, 2 on bad usage, without a display or
// without the extension.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

bool press(Display* display, KeySym sym) {
  KeyCode code = XKeysymToKeycode(display, sym);
  if (code == 0) return false;
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XFlush(display);
  usleep(30000);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qv-x-keys <key>...\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "qv-x-keys: no display\n");
    return 2;
  }
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    std::fprintf(stderr, "qv-x-keys: no XTEST extension\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("text:", 0) == 0) {
      for (char c : arg.substr(5)) {
        if (!press(display, XStringToKeysym(std::string(1, c).c_str()))) status = 2;
      }
    } else if (!press(display, XStringToKeysym(arg.c_str()))) {
      std::fprintf(stderr, "qv-x-keys: unknown key %s\n", arg.c_str());
      status = 2;
    }
  }
  XSync(display, False);
  XCloseDisplay(display);
  return status;
}
