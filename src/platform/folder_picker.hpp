// The system's folder chooser and warning message box, behind a small
// interface so that commands need no toolkit headers and tests can answer
// the chooser without a display.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvelle::platform {

class FolderPicker {
 public:
  using Answer = std::function<void(std::optional<std::filesystem::path>)>;

  virtual ~FolderPicker() = default;

  // Shows a chooser for one folder titled `title`, over the main window when
  // there is one. Calls `done` exactly once: with the chosen folder, or with
  // nothing when the user cancels or the choice is not a local path. May be
  // called from any thread; `done` runs on the window thread, or at once on
  // the caller's thread when there is no window system.
  virtual void pick_folder(std::string title, Answer done) = 0;

  // Shows a warning with `title`, `text` and one OK button. Returns at once;
  // the box closes itself when the user presses OK.
  virtual void show_warning(std::string title, std::string text) = 0;
};

// The dialogs in use: the GTK ones unless replaced.
std::shared_ptr<FolderPicker> folder_picker();

// Replaces the dialogs for the whole process (tests answer the chooser this
// way); nullptr restores the GTK ones.
void set_folder_picker(std::shared_ptr<FolderPicker> picker);

// The window shell names the dialogs' parent: `lookup` runs on the window
// thread and gives the GtkWindow* of the window "main", or nullptr. Without
// it, a toplevel window whose role is "main" is used when there is one.
void set_dialog_parent_lookup(std::function<void*()> lookup);

// The GTK dialogs (GtkFileChooserNative in select-folder mode and a
// GtkMessageDialog). Their GTK calls run on the thread that owns the default
// main context, reached with g_main_context_invoke.
std::shared_ptr<FolderPicker> make_gtk_folder_picker();

}  // namespace quorvelle::platform
