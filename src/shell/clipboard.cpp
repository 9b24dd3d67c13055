/*
 * Reads a selection's text without blocking, by letting two main loop callbacks, the toolkit's
 * reply and a timeout, compete over one shared request. Whichever comes first takes the caller's
 * function and runs it; a reply that comes after the timeout finds it gone and does nothing. Each
 * callback owns its own heap-allocated shared pointer, so the request lives until both are
 * finished with it.
 */
#include "shell/clipboard.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace quorvelle::shell {
namespace {

// One request: answered by the owner or by the deadline, whichever comes first.
struct TextRequest {
  std::function<void(std::optional<std::string>)> done;
  guint deadline_source = 0;

  void answer(std::optional<std::string> text) {
    if (!done) return;
    auto finish = std::move(done);
    // A moved-from std::function is left in an unspecified state, so this assignment is what makes
    // the check at the top reliable, even if `finish` leads back here.
    done = nullptr;
    if (deadline_source != 0) g_source_remove(deadline_source);
    deadline_source = 0;
    finish(std::move(text));
  }
};

}  // namespace

void request_clipboard_text(Selection selection, std::chrono::milliseconds deadline,
                            std::function<void(std::optional<std::string>)> done) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) {
    // With no display the answer is empty text, not nothing, which would mean a timeout.
    done(std::string());
    return;
  }
  auto request = std::make_shared<TextRequest>();
  request->done = std::move(done);
  // Each callback holds the request until it has run or been removed.
  request->deadline_source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(deadline.count()),
      +[](gpointer data) -> gboolean {
        auto& r = **static_cast<std::shared_ptr<TextRequest>*>(data);
        r.deadline_source = 0;  // this source ends as the callback returns
        r.answer(std::nullopt);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<TextRequest>(request),
      +[](gpointer data) { delete static_cast<std::shared_ptr<TextRequest>*>(data); });
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(
      display, selection == Selection::primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_text(
      clipboard,
      +[](GtkClipboard*, const gchar* text, gpointer data) {
        auto* held = static_cast<std::shared_ptr<TextRequest>*>(data);
        (*held)->answer(std::string(text != nullptr ? text : ""));
        // The request call takes no destroy function, so the callback frees its own pointer.
        delete held;
      },
      new std::shared_ptr<TextRequest>(request));
}

}  // namespace quorvelle::shell
