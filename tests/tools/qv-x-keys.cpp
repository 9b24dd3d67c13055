// Presses keys on the display named by DISPLAY through the XTEST extension, as
// a user at the keyboard would: each argument is a key name ("Escape",
// "Return", "Tab") or "text:" followed by letters and digits to type.
//
// Usage: qv-x-keys [--wait-prompt=<seconds>] [<key>...]
// With --wait-prompt the keys are pressed only once the keyring's password
// prompt is shown and takes keys, waiting at most the seconds given: started
// on demand, it can take seconds to appear on a busy machine.
// Exit status: 0 when every key was sent, 2 on bad usage, without a display or
// without the extension, 3 when no prompt came within the seconds given.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// True when another client holds the keyboard grab; a probe that got the
// grab itself lets it go at once.
bool grabbed_by_another(Display* display) {
  int r = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (r == GrabSuccess) XUngrabKeyboard(display, CurrentTime);
  XSync(display, False);
  return r == AlreadyGrabbed;
}

// A top-level window of the keyring's prompter that is shown, or None.
Window shown_prompt(Display* display) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  Window found = None;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return None;
  for (unsigned int i = 0; i < count && found == None; ++i) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(display, children[i], &attrs) == 0 || attrs.map_state != IsViewable) continue;
    XClassHint hint{};
    if (XGetClassHint(display, children[i], &hint) == 0) continue;
    if (hint.res_name != nullptr && std::string(hint.res_name) == "gcr-prompter") found = children[i];
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
  }
  if (children != nullptr) XFree(children);
  return found;
}

using Clock = std::chrono::steady_clock;

// Waits until the prompt is shown and takes keys: it grabs the keyboard once
// mapped. Probing for the grab only once the window is shown keeps the probe
// from racing the prompt's own grab; should the prompt still have lost that
// race, it gets the input focus after a while, which is where keys go then.
bool wait_for_prompt(Display* display, double seconds) {
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Window window = None;
  while ((window = shown_prompt(display)) == None) {
    if (Clock::now() >= end) return false;
    usleep(50000);
  }
  auto grab_end = std::min(end, Clock::now() + std::chrono::seconds(10));
  while (!grabbed_by_another(display)) {
    if (Clock::now() >= grab_end) {
      if (shown_prompt(display) != window) return false;
      XSetInputFocus(display, window, RevertToParent, CurrentTime);
      XSync(display, False);
      return true;
    }
    usleep(50000);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  double prompt_seconds = -1;
  if (argc > 1 && std::string(argv[1]).rfind("--wait-prompt=", 0) == 0) {
    prompt_seconds = std::atof(argv[1] + 14);
    first = 2;
  }
  if (argc <= first && prompt_seconds < 0) {
    std::fprintf(stderr, "usage: qv-x-keys [--wait-prompt=<seconds>] <key>...\n");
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
  if (prompt_seconds >= 0 && !wait_for_prompt(display, prompt_seconds)) {
    std::fprintf(stderr, "qv-x-keys: no prompt took keys within %g s\n", prompt_seconds);
    XCloseDisplay(display);
    return 3;
  }
  int status = 0;
  for (int i = first; i < argc; ++i) {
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
