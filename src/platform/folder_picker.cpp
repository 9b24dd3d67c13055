#include "platform/folder_picker.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <mutex>

namespace quorvelle::platform {
namespace {

// Guards the replaceable picker and the parent lookup; never held while a
// dialog call runs.
std::mutex g_mutex;
std::shared_ptr<FolderPicker> g_picker;
std::function<void*()> g_parent_lookup;

// Hands `fn` to the thread that iterates the default main context (the
// window thread), or runs it at once when the caller is that thread.
// g_main_context_invoke alone is not enough: called from a thread without a
// context of its own while the window thread happens not to hold the
// default context (between iterations), it would run `fn` right there, on
// the wrong thread. An idle source always runs where the context is iterated.
void invoke_on_window_thread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  auto run = [](gpointer data) -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
  };
  auto destroy = [](gpointer data) { delete static_cast<std::function<void()>*>(data); };
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context)) {
    g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, run, heap, destroy);
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run, heap, destroy);
  g_source_attach(source, context);
  g_source_unref(source);
}

// Only GTK that has been initialised (a display is open) iterates the main
// context; without it nothing would ever run the dialogs.
bool window_system_ready() { return gdk_display_get_default() != nullptr; }

// On the window thread.
GtkWindow* dialog_parent() {
  std::function<void*()> lookup;
  {
    std::lock_guard lock(g_mutex);
    lookup = g_parent_lookup;
  }
  if (lookup) return static_cast<GtkWindow*>(lookup());
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    const char* role = gtk_window_get_role(w);
    if (role != nullptr && g_strcmp0(role, "main") == 0) {
      found = w;
      break;
    }
  }
  g_list_free(windows);
  return found;
}

struct PickState {
  FolderPicker::Answer done;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PickState> state(static_cast<PickState*>(data));
  std::optional<std::filesystem::path> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    // NULL when the choice is not a local file (a remote location).
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      picked = std::filesystem::path(name);
      g_free(name);
    }
  }
  g_signal_handlers_disconnect_by_data(dialog, data);
  g_object_unref(dialog);  // the reference taken at creation
  state->done(std::move(picked));
}

class GtkFolderPicker : public FolderPicker {
 public:
  void pick_folder(std::string title, Answer done) override {
    if (!window_system_ready()) {
      done(std::nullopt);
      return;
    }
    invoke_on_window_thread([title = std::move(title), done = std::move(done)]() mutable {
      GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
          title.c_str(), dialog_parent(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
      gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
      auto* state = new PickState{std::move(done)};
      g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), state);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
  }

  void show_warning(std::string title, std::string text) override {
    if (!window_system_ready()) return;
    invoke_on_window_thread([title = std::move(title), text = std::move(text)] {
      GtkWidget* box = gtk_message_dialog_new(dialog_parent(),
                                              static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                              GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(box), title.c_str());
      g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(box);
    });
  }
};

#ifdef QV_DEBUG_BUILD
// End-to-end tests cannot reach the system's chooser through the web driver.
// In debug builds only, QV_E2E_PICKED_FOLDER names the folder every chooser
// answers with (the grant checks that follow are the real ones), and the
// warning box is skipped.
class ScriptedFolderPicker : public FolderPicker {
 public:
  explicit ScriptedFolderPicker(std::filesystem::path answer) : answer_(std::move(answer)) {}
  void pick_folder(std::string, Answer done) override { done(answer_); }
  void show_warning(std::string, std::string) override {}

 private:
  std::filesystem::path answer_;
};
#endif

std::shared_ptr<FolderPicker> initial_picker() {
#ifdef QV_DEBUG_BUILD
  const char* scripted = std::getenv("QV_E2E_PICKED_FOLDER");
  if (scripted != nullptr && *scripted != '\0') return std::make_shared<ScriptedFolderPicker>(scripted);
#endif
  return make_gtk_folder_picker();
}

}  // namespace

std::shared_ptr<FolderPicker> make_gtk_folder_picker() { return std::make_shared<GtkFolderPicker>(); }

std::shared_ptr<FolderPicker> folder_picker() {
  std::lock_guard lock(g_mutex);
  if (!g_picker) g_picker = initial_picker();
  return g_picker;
}

void set_folder_picker(std::shared_ptr<FolderPicker> picker) {
  std::lock_guard lock(g_mutex);
  g_picker = std::move(picker);
}

void set_dialog_parent_lookup(std::function<void*()> lookup) {
  std::lock_guard lock(g_mutex);
  g_parent_lookup = std::move(lookup);
}

}  // namespace quorvelle::platform
