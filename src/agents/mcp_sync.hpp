// The MCP sync: the user's remote MCP servers written into the configuration
// files of the seven agent CLIs. Only entries the sync wrote itself are ever
// changed or removed; their names are kept per CLI in the manifest
// `mcp-sync-manifest.json`. Tokens never reach a file: an entry names the
// environment variable the CLI reads its token from.
#pragma once

#include "lib/json.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvelle::agents {

inline constexpr std::size_t kMaxSyncServers = 64;
inline constexpr std::string_view kManifestFileName = "mcp-sync-manifest.json";
inline constexpr std::string_view kBackupSuffix = ".quorvelle-backup";
// Beside a file with several hard links while the sync writes through it: a
// copy of the content being replaced, put back by the next run should the
// write be cut short.
inline constexpr std::string_view kRestoreSuffix = ".quorvelle-restore";
// Configuration files and the manifest are read only when they are regular
// files (after following links) of at most this size.
inline constexpr std::uintmax_t kMaxSyncFileBytes = 64 * 1024 * 1024;

// The content of a repair copy: one line naming the sizes and SHA-256
// digests of the content being replaced and of the content being written,
// then both contents. The next run puts `old_bytes` back only while the file
// holds what a write from the one to the other, cut short, can leave.
std::string restore_record(std::string_view old_bytes, std::string_view new_bytes);

struct SyncServer {
  std::string name;
  std::string url;
  std::optional<std::string> bearer_token_env_var;
};

// Nothing when the list may be synced, else the first failure's message.
std::optional<std::string> validate_sync_servers(const std::vector<SyncServer>& servers);

enum class SyncStatus { Written, Unchanged, Skipped, Manual, Error };
std::string_view sync_status_name(SyncStatus status);

struct SyncTargetReport {
  std::string key;
  bool installed = false;
  SyncStatus status = SyncStatus::Unchanged;
  std::string message;
  std::optional<std::string> config_path;
  std::vector<std::string> manual_servers;
};

// {"key","installed","status","message","configPath"?,"manualServers"?}
lib::json::object sync_report_json(const SyncTargetReport& report);

struct SyncContext {
  std::filesystem::path home;
  std::map<std::string, std::string> dir_vars;  // the directory variables that are set, raw
  std::filesystem::path manifest_path;
  std::function<bool(std::string_view program)> cli_is_installed;
  // Runs just before a configuration file is replaced (after the new text
  // is ready, before the last check that the file still holds what the edit
  // was based on). Empty in the program; tests use it to play another
  // program writing the file at that moment.
  std::function<void(const std::filesystem::path& file)> before_replace;
};

// The variables `SyncContext::dir_vars` is read from.
std::span<const std::string_view> sync_dir_variables();

// An opened configuration file.
class ConfigDocument {
 public:
  enum class UrlState { Absent, NoUrl, Url };
  struct EntryUrl {
    UrlState state = UrlState::Absent;
    std::string url;
  };
  virtual ~ConfigDocument() = default;
  virtual EntryUrl entry_url(std::string_view name) const = 0;
  // True when the existing entry already is what `set_entry` would write.
  virtual bool entry_matches(const SyncServer& server) const = 0;
  // Writes or replaces the entry; throws ConfigEditError when the edit
  // cannot be made safely (the document is then unchanged).
  virtual void set_entry(const SyncServer& server) = 0;
  virtual bool remove_entry(std::string_view name) = 0;
  virtual std::string render() const = 0;
};

class ConfigEditError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `locate` gives the file's path, or a message when the file must not be
// edited; `open` gives the document, or the parse message.
struct SyncTarget {
  std::string_view key;
  std::function<std::variant<std::filesystem::path, std::string>(const SyncContext&)> locate;
  std::function<std::variant<std::unique_ptr<ConfigDocument>, std::string>(std::string_view text)> open;
  bool token_from_env = true;
};

// The seven targets: claude, codex, gemini, opencode, cursor, droid, copilot.
std::span<const SyncTarget> sync_targets();

struct EditOutcome {
  bool changed = false;
  std::vector<std::string> notes;
  std::set<std::string> owned;
};

// Writes the servers (in list order) that are not made by hand, and removes
// the owned entries no server carries any more.
EditOutcome edit_config(ConfigDocument& doc, const std::vector<SyncServer>& servers,
                        const std::set<std::string>& old_owned);

// name -> owned server names, per target key.
using SyncManifest = std::map<std::string, std::set<std::string>>;

// The manifest at `path`; empty when it is missing or unreadable (the
// latter with a warning).
SyncManifest read_sync_manifest(const std::filesystem::path& path);
std::string render_sync_manifest(const SyncManifest& manifest);

// Every target in order; failures are reported per target.
std::vector<SyncTargetReport> mcp_sync_run(const SyncContext& context, const std::vector<SyncServer>& servers);

// The blocking body of the command: the reports, or "Home directory
// unavailable".
std::variant<std::vector<SyncTargetReport>, std::string> mcp_sync_targets(const std::vector<SyncServer>& servers,
                                                                         const std::filesystem::path& app_data_dir);

}  // namespace quorvelle::agents
