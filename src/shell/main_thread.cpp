/*
 * Runs functions on the thread of GLib's default main context. A queued function is moved to the
 * heap to outlive its caller, and the source's destroy function frees it.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

namespace quorvelle::shell {
namespace {

gboolean run_once(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void destroy_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// Ownership exists only while a thread has the context acquired, as a running loop does.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  post_to_main(std::move(fn));
}

void post_to_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, heap, destroy_fn);
}

}  // namespace quorvelle::shell
