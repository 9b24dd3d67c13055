// Per-window command permissions: permission manifests per command area,
// capabilities that grant permissions to windows, and the resolved authority
// that every call from a page passes before any handler runs.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::shell {

struct Permission {
  std::vector<std::string> allow;  // commands it admits
  std::vector<std::string> deny;   // commands it refuses
};

struct Manifest {
  std::map<std::string, Permission> permissions;
  std::map<std::string, std::vector<std::string>> sets;  // set id -> permission ids
  std::optional<std::string> default_set;
};

// Area name ("__app-acl__", "core:event", "dialog" ...) to its manifest.
using Manifests = std::map<std::string, Manifest>;

struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;
  bool local = true;  // applies to the application's own pages, not remote URLs
  std::vector<std::string> permissions;
};

struct Grant {
  bool local = true;
  std::vector<std::string> windows;
};

inline constexpr std::string_view kAppAclArea = "__app-acl__";

// The manifests of the application's commands (`app_commands`: every name in
// the command table, each with an allow and a deny permission), the shell's
// built-in areas and the plugins.
Manifests builtin_manifests(const std::vector<std::string>& app_commands);

// The capability of the window "main": every application command and the
// shell's listen, unlisten, start-dragging and toggle-maximize.
Capability main_capability(const std::vector<std::string>& app_commands);

// The dictation widget's capability, added at run time.
extern const std::string_view kVoiceWidgetCapability;

// Parses a capability document; nothing when it is not one.
std::optional<Capability> parse_capability(std::string_view text);

// "Command <name> not allowed by ACL"
std::string acl_refusal_text(std::string_view command);

class Authority {
 public:
  explicit Authority(Manifests manifests) : manifests_(std::move(manifests)) {}

  // Resolves the capability's references into grants and merges them.
  // Returns the error text when a reference names no permission.
  std::optional<std::string> add_capability(const Capability& capability);

  // Whether `command` may be called from the window `window` by a page that
  // is (`local`) or is not one of the application's own pages.
  bool check(std::string_view command, std::string_view window, bool local) const;

  // The permission authority's lock, held while a capability is parsed and added.
  std::mutex& mutex() const { return mutex_; }

  // Command names admitted for a window's own pages.
  std::vector<std::string> admitted_commands(std::string_view window) const;

 private:
  bool admitted_unlocked(std::string_view command, std::string_view window, bool local) const;

  Manifests manifests_;
  std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
  std::map<std::string, std::vector<Grant>, std::less<>> denied_;
  mutable std::mutex mutex_;
  mutable std::mutex tables_;  // guards allowed_ and denied_
};

}  // namespace quorvelle::shell
