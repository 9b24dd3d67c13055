// The platform plugins, registered on the builder in this order: updater,
// notification, os, process, dialog, global shortcut, opener.
#pragma once

#include "shell/updater.hpp"
#include "shell/window_shell.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvelle::shell {

// The update plugin's configuration, read from the application configuration.
class UpdaterPlugin : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  void start(WindowShell& shell) override;
  bool configured() const { return configured_; }
  const UpdaterConfig& config() const { return config_; }

 private:
  bool configured_ = false;
  UpdaterConfig config_;
};

// Desktop notifications through libnotify.
class NotificationPlugin : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  void start(WindowShell& shell) override;
  // Shows a notification; the error text when the notification service refused it.
  std::optional<std::string> show(const std::string& title, const std::string& body) const;
};

struct OsInfo {
  std::string platform;  // "linux"
  std::string arch;      // "x64", "arm64", ...
  std::string version;   // the kernel release, or "Unknown"
};

class OsPlugin : public Plugin {
 public:
  std::string_view name() const override { return "os"; }
  static OsInfo info();
  // The architecture name for a machine name reported by uname ("x86_64" -> "x64").
  static std::string arch_name(std::string_view machine);
};

class ProcessPlugin : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  void start(WindowShell& shell) override { shell_ = &shell; }
  // Ends the event loop; the process exits with `code`.
  void exit(int code) const;
  // Replaces the process with a fresh start of the same program.
  std::optional<std::string> restart() const;

 private:
  WindowShell* shell_ = nullptr;
};

// Native message dialogs and the folder chooser; callable from any thread.
class DialogPlugin : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  void start(WindowShell& shell) override { shell_ = &shell; }
  void message(std::string parent, std::string title, std::string text, MessageKind kind) const;
  void pick_folder(std::string parent, std::string title, std::function<void(std::optional<std::string>)> done) const;

 private:
  WindowShell* shell_ = nullptr;
};

enum class ShortcutState { Pressed, Released };

// System-wide keyboard shortcuts through X11 key grabs.
class GlobalShortcutPlugin : public Plugin {
 public:
  using Handler = std::function<void(ShortcutState)>;
  struct Accelerator {
    unsigned long keysym = 0;
    unsigned int modifiers = 0;  // X11 modifier mask
  };

  std::string_view name() const override { return "global-shortcut"; }
  void start(WindowShell& shell) override;

  // "Ctrl+Shift+F9", "CommandOrControl+Space", "F9" ...; nothing when not understood.
  static std::optional<Accelerator> parse(std::string_view accelerator);

  // Whether two texts name the same key and modifiers ("Ctrl+Shift+F9" and
  // "shift+ctrl+f9"); texts that do not parse are compared as they are.
  static bool same_shortcut(std::string_view a, std::string_view b);

  // Registers the shortcut system-wide (main thread). Errors: not understood,
  // no X11 display, the same key and modifiers already registered here under
  // any spelling, or the key already taken by another program. A shortcut
  // is found again by any spelling of its key and modifiers.
  std::optional<std::string> register_shortcut(const std::string& accelerator, Handler handler);
  std::optional<std::string> unregister_shortcut(const std::string& accelerator);
  bool is_registered(const std::string& accelerator) const;

 private:
  struct Grab {
    Accelerator accel;
    unsigned int keycode = 0;
    Handler handler;
  };
  static int filter(void* xevent, void* event, void* self);

  bool filter_installed_ = false;
  // By key symbol and modifiers (X11 holds one grab per key and modifiers,
  // however the shortcut was spelled); main thread only.
  std::map<std::pair<unsigned long, unsigned int>, Grab> grabs_;
};

// Opens URLs and files with the system's default handler (argv only, no shell).
class OpenerPlugin : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  static std::optional<std::string> open_url(const std::string& url);
};

// Registers the seven plugins in their fixed order.
void register_default_plugins(Builder& builder);

}  // namespace quorvelle::shell
