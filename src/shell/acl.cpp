/*
 * Decides which commands a window may call. The manifests describe, for each area, permissions
 * that allow or deny commands and sets that group them; a capability names some of these for a
 * list of window patterns. Authority::add_capability turns those names into command keys and files
 * a grant under each key in the allowed or the denied table. A check then looks the key up in
 * both: a matching denial wins, and a command without a matching allowance is refused. The tables
 * share one lock.
 */
#include "shell/acl.hpp"

#include "lib/json.hpp"

#include <algorithm>

namespace quorvelle::shell {
namespace {

namespace json = lib::json;

// Permission ids are written with dashes while commands use underscores: emit_to is granted by
// "allow-emit-to". Commands differing only in these two characters would share an id, and the
// later would replace the earlier in a manifest.
std::string kebab(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// An area with an allow and a deny permission per command and a default set.
Manifest area_manifest(const std::vector<std::string>& commands, const std::vector<std::string>& defaults) {
  Manifest m;
  for (const auto& c : commands) {
    m.permissions["allow-" + kebab(c)] = Permission{{c}, {}};
    m.permissions["deny-" + kebab(c)] = Permission{{}, {c}};
  }
  std::vector<std::string> set;
  // Each default must also be in `commands`; otherwise the set names a permission that does not
  // exist, and a capability using the set is refused.
  for (const auto& c : defaults) set.push_back("allow-" + kebab(c));
  m.sets["default"] = std::move(set);
  m.default_set = "default";
  return m;
}

// "plugin:<area>|<command>" for shell areas; application commands keep their name.
std::string command_key(std::string_view area, std::string_view command) {
  // "core:window" with "close" gives "plugin:window|close", and "dialog" with "open" gives
  // "plugin:dialog|open". Grants are stored under these keys, so a check must ask with the same
  // form.
  if (area == kAppAclArea) return std::string(command);
  std::string_view short_area = area;
  if (short_area.starts_with("core:")) short_area.remove_prefix(5);
  return "plugin:" + std::string(short_area) + "|" + std::string(command);
}

// Matches greedily and, on a mismatch, goes back to the latest "*" and lets it take one more
// character. For "a*bc" and "abbc", the star first takes nothing, "b" matches and "c" fails on the
// second "b"; the star then takes the first "b" and the rest fits. Without a star the whole label
// must be equal.
bool window_matches(std::string_view pattern, std::string_view label) {
  // Patterns are labels, with "*" standing for any run of characters.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    // Tested before the plain comparison, so a "*" in the pattern is a wildcard even where the
    // label has a "*" too.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern text left over means the label ended too early: "main2" does not match the label
  // "main".
  return p == pattern.size();
}

}  // namespace

Manifests builtin_manifests(const std::vector<std::string>& app_commands) {
  Manifests m;
  Manifest app;
  for (const auto& c : app_commands) {
    app.permissions["allow-" + kebab(c)] = Permission{{c}, {}};
    app.permissions["deny-" + kebab(c)] = Permission{{}, {c}};
  }
  // The application area gets no default set, so its commands can only be granted one by one.
  m[std::string(kAppAclArea)] = std::move(app);

  Manifest core;
  // Members are qualified because they live in other areas; each area named here must be filled in
  // below, or resolving "core:default" fails.
  core.sets["default"] = {"core:path:default", "core:event:default", "core:window:default",
                          "core:webview:default", "core:app:default", "core:image:default",
                          "core:resources:default", "core:menu:default", "core:tray:default"};
  core.default_set = "default";
  m["core"] = std::move(core);

  m["core:app"] = area_manifest({"version", "name", "identifier", "app_show", "app_hide", "default_window_icon",
                                 "set_app_theme"},
                                {"version", "name", "identifier", "default_window_icon"});
  m["core:event"] = area_manifest({"listen", "unlisten", "emit", "emit_to"}, {"listen", "unlisten", "emit", "emit_to"});
  m["core:image"] = area_manifest({"new", "from_bytes", "from_path", "rgba", "size"},
                                  {"new", "from_bytes", "from_path", "rgba", "size"});
  m["core:menu"] = area_manifest({"new", "append", "prepend", "insert", "remove", "popup", "set_as_app_menu"},
                                 {"new", "append", "prepend", "insert", "remove", "popup"});
  m["core:path"] = area_manifest({"resolve_directory", "resolve", "normalize", "join", "dirname", "extname",
                                  "basename", "is_absolute"},
                                 {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname",
                                  "basename", "is_absolute"});
  m["core:resources"] = area_manifest({"close"}, {"close"});
  m["core:tray"] = area_manifest({"new", "set_icon", "set_tooltip", "set_visible", "remove"},
                                 {"new", "set_icon", "set_tooltip", "set_visible"});
  m["core:webview"] = area_manifest({"create_webview", "create_webview_window", "get_all_webviews",
                                     "webview_position", "webview_size", "print", "reparent", "set_webview_focus",
                                     "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
                                     "clear_all_browsing_data", "internal_toggle_devtools"},
                                    {"get_all_webviews", "webview_position", "webview_size"});
  // The defaults only query a window. Calls that change one, such as close or set_size, must be
  // granted by name.
  m["core:window"] = area_manifest(
      {"create", "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
       "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable", "is_visible",
       "title", "center", "request_user_attention", "set_resizable", "set_title", "maximize", "unmaximize",
       "minimize", "unminimize", "show", "hide", "close", "destroy", "set_decorations", "set_always_on_top",
       "set_size", "set_min_size", "set_max_size", "set_position", "set_fullscreen", "set_focus", "set_icon",
       "start_dragging", "start_resize_dragging", "set_cursor_icon", "toggle_maximize", "internal_toggle_maximize"},
      {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
       "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable", "is_visible",
       "title"});
  m["dialog"] = area_manifest({"open", "save", "message", "ask", "confirm"}, {"open", "save", "message", "ask", "confirm"});
  // The default set exists but is empty: naming "global-shortcut:default" resolves without error
  // and admits nothing. The process area works the same way.
  m["global-shortcut"] = area_manifest({"register", "register_all", "unregister", "unregister_all", "is_registered"}, {});
  m["notification"] = area_manifest({"notify", "request_permission", "is_permission_granted"},
                                    {"notify", "request_permission", "is_permission_granted"});
  // open_path is left out of the defaults and needs "opener:allow-open-path".
  m["opener"] = area_manifest({"open_url", "open_path", "reveal_item_in_dir"}, {"open_url", "reveal_item_in_dir"});
  m["os"] = area_manifest({"platform", "arch", "version", "family", "os_type", "hostname", "locale", "exe_extension"},
                          {"platform", "arch", "version", "family", "os_type", "locale", "exe_extension"});
  m["process"] = area_manifest({"exit", "restart"}, {});
  m["updater"] = area_manifest({"check", "download", "install", "download_and_install"},
                               {"check", "download", "install", "download_and_install"});
  return m;
}

// `app_commands` must be covered by the list given to builtin_manifests, since a single unknown
// permission makes add_capability refuse the whole capability. Names without a colon are looked up
// in the application area.
Capability main_capability(const std::vector<std::string>& app_commands) {
  Capability c;
  c.identifier = "default";
  c.description = "Capability for the main window";
  c.windows = {"main"};
  for (const auto& name : app_commands) c.permissions.push_back("allow-" + kebab(name));
  c.permissions.push_back("core:event:allow-listen");
  c.permissions.push_back("core:event:allow-unlisten");
  c.permissions.push_back("core:window:allow-start-dragging");
  c.permissions.push_back("core:window:allow-internal-toggle-maximize");
  return c;
}

// Written in the form parse_capability reads. Each "allow-voice-..." entry needs its command among
// the application commands, or the whole capability is refused.
const std::string_view kVoiceWidgetCapability = R"({
  "identifier": "voice-widget",
  "description": "QuorVoice widget can only record/cancel, read voice state, credits and voice events, and close via its native title bar. No files, terminals, secrets or settings writes.",
  "windows": ["voice-widget"],
  "permissions": ["core:event:allow-listen", "core:event:allow-unlisten", "allow-voice-get-settings", "allow-voice-get-status", "allow-voice-get-balance", "allow-voice-start", "allow-voice-stop", "allow-voice-cancel"]
})";

// Reads all or nothing: a missing or mistyped required member, or one bad array entry, gives no
// capability rather than a smaller one. The identifier must not be empty, but the two arrays may
// be. Unknown members are ignored.
std::optional<Capability> parse_capability(std::string_view text) {
  bool ok = false;
  json::value v = lib::parse_json(text, ok);
  if (!ok || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  Capability c;
  auto id = o.if_contains("identifier");
  if (id == nullptr || !id->is_string() || id->get_string().empty()) return std::nullopt;
  c.identifier = std::string(id->get_string());
  if (auto d = o.if_contains("description")) {
    if (!d->is_string()) return std::nullopt;
    c.description = std::string(d->get_string());
  }
  auto windows = o.if_contains("windows");
  if (windows == nullptr || !windows->is_array()) return std::nullopt;
  for (const auto& w : windows->get_array()) {
    if (!w.is_string()) return std::nullopt;
    c.windows.emplace_back(w.get_string());
  }
  if (auto ctx = o.if_contains("remote")) {
    // A capability for remote URLs names them under "remote"; ours never do.
    if (!ctx->is_object()) return std::nullopt;
    // Grants made from this capability match only checks with `local` false, so it gives local
    // content nothing.
    c.local = false;
  }
  auto perms = o.if_contains("permissions");
  if (perms == nullptr || !perms->is_array()) return std::nullopt;
  for (const auto& p : perms->get_array()) {
    // An entry is either the reference itself or an object carrying it as "identifier"; nothing
    // else of the object is kept.
    if (p.is_string()) {
      c.permissions.emplace_back(p.get_string());
    } else if (p.is_object() && p.get_object().if_contains("identifier") &&
               p.get_object().at("identifier").is_string()) {
      c.permissions.emplace_back(p.get_object().at("identifier").get_string());
    } else {
      return std::nullopt;
    }
  }
  return c;
}

std::string acl_refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

// Returns the error text, or nothing once all grants are in place.
std::optional<std::string> Authority::add_capability(const Capability& capability) {
  // Resolve every reference first, so a refused capability changes nothing.
  std::vector<std::pair<std::string, bool>> resolved;  // command key, admitted (true) or refused
  // Holds full names already visited. It ends the recursion when sets name each other, and keeps a
  // permission reached by two routes from being filed twice.
  std::vector<std::string> seen;
  auto resolve = [&](auto&& self, const std::string& reference, const std::string& context_area) -> std::optional<std::string> {
    std::string area, id;
    // Splits at the last colon because area names contain colons themselves:
    // "core:event:allow-listen" is "allow-listen" in "core:event".
    if (auto colon = reference.rfind(':'); colon != std::string::npos) {
      area = reference.substr(0, colon);
      id = reference.substr(colon + 1);
    } else if (!context_area.empty()) {
      // A set's unqualified member belongs to the set's own area: "allow-close" inside
      // "core:resources:default" means "core:resources:allow-close".
      area = context_area;
      id = reference;
    } else {
      area = std::string(kAppAclArea);
      id = reference;
    }
    std::string full = area + ":" + id;
    if (std::find(seen.begin(), seen.end(), full) != seen.end()) return std::nullopt;
    seen.push_back(full);
    auto m = manifests_.find(area);
    if (m == manifests_.end()) return "Permission " + reference + " not found, expected one of " + area;
    // Permissions are tried before sets, so a permission hides a set with the same id.
    if (auto p = m->second.permissions.find(id); p != m->second.permissions.end()) {
      for (const auto& c : p->second.allow) resolved.emplace_back(command_key(area, c), true);
      for (const auto& c : p->second.deny) resolved.emplace_back(command_key(area, c), false);
      return std::nullopt;
    }
    if (auto s = m->second.sets.find(id); s != m->second.sets.end()) {
      for (const auto& member : s->second) {
        if (auto err = self(self, member, area)) return err;
      }
      return std::nullopt;
    }
    return "Permission " + reference + " not found";
  };
  for (const auto& reference : capability.permissions) {
    if (auto err = resolve(resolve, reference, "")) return err;
  }
  // Taken after everything has resolved, so other threads see either none or all of this
  // capability's grants. Grants are added to those of earlier capabilities and do not replace
  // them.
  std::lock_guard lock(tables_);
  for (const auto& [command, admit] : resolved) {
    auto& table = admit ? allowed_ : denied_;
    table[command].push_back(Grant{capability.local, capability.windows});
  }
  return std::nullopt;
}

// The caller must hold tables_. A grant counts when its `local` equals the caller's and at least
// one of its window patterns matches; an empty window list therefore matches nothing.
bool Authority::admitted_unlocked(std::string_view command, std::string_view window, bool local) const {
  auto matches = [&](const std::vector<Grant>& grants) {
    for (const auto& g : grants) {
      if (g.local != local) continue;
      for (const auto& pattern : g.windows) {
        if (window_matches(pattern, window)) return true;
      }
    }
    return false;
  };
  // Denials are looked at first, so one that matches this window wins whatever the order in which
  // capabilities were added. A denial for other windows has no effect here.
  if (auto d = denied_.find(command); d != denied_.end() && matches(d->second)) return false;
  auto a = allowed_.find(command);
  return a != allowed_.end() && matches(a->second);
}

bool Authority::check(std::string_view command, std::string_view window, bool local) const {
  std::lock_guard lock(tables_);
  return admitted_unlocked(command, window, local);
}

std::vector<std::string> Authority::admitted_commands(std::string_view window) const {
  std::vector<std::string> out;
  std::lock_guard lock(tables_);
  // Walking the allowed table is enough, because a command absent from it cannot be admitted. Each
  // entry still goes through the full test, which drops those denied to this window or granted
  // only to others. Only local grants count.
  for (const auto& entry : allowed_) {
    if (admitted_unlocked(entry.first, window, true)) out.push_back(entry.first);
  }
  return out;
}

}  // namespace quorvelle::shell
