// Plugins and skills of the agent library: importing one from a folder on
// disk (read whole within fixed limits, links refused everywhere, copied
// without overwriting anything) and installing an imported plugin into its
// CLI through a local plugin marketplace. Blocking: call on the blocking pool.
#pragma once

#include "agents/library.hpp"
#include "lib/json.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::agents {

inline constexpr int kImportMaxDepth = 16;
inline constexpr std::size_t kImportMaxEntries = 2000;
inline constexpr std::size_t kImportMaxFiles = 2000;
inline constexpr std::uint64_t kImportMaxFileBytes = 5242880;
inline constexpr std::uint64_t kImportMaxTotalBytes = 26214400;
inline constexpr std::uint64_t kInstallStepSeconds = 120;

struct ImportFile {
  std::filesystem::path path;  // the full source path
  std::string bytes;
};

struct ImportWalk {
  std::vector<ImportFile> files;  // in the order the walk found them
  std::uint64_t bytes = 0;
  std::size_t entries = 0;
};

// Adds the files below `folder` (at `depth` below the chosen folder) to
// `walk`, or gives the refusal text. Entries named "node_modules", ".git"
// or ".env" are skipped whole; links are refused; files are opened without
// following links.
std::optional<std::string> collect_import_files(const std::filesystem::path& folder, int depth, ImportWalk& walk);

// The path's own metadata (links not followed), or "Cannot read import file"
// / "Links and junctions are not supported in imports".
lib::Result<struct ::stat> ensure_not_link(const std::filesystem::path& path);

// A plugin manifest's component declaration: nothing when acceptable.
std::optional<std::string> check_plugin_component_paths(const lib::json::value& declaration);

// The name of SKILL.md's front matter (quotes stripped), if it has a name line.
std::optional<std::string> front_matter_name(std::string_view text);
std::string strip_name_quotes(std::string_view text);

// The local marketplace file for a plugin `name` imported as extension `id`.
std::string marketplace_file_text(std::string_view vendor, std::string_view id, std::string_view name);

// `extension_import`'s work: the saved library or the refusal text. A failed
// import removes the files and folders it made.
lib::Result<Library> import_extension(const std::filesystem::path& library_dir, const std::filesystem::path& source,
                                      std::string_view vendor, std::string_view profile_id);

// True when `text` holds a character other than a Unicode letter or number,
// the space, or one of "_-./:\".
bool has_unsupported_cli_path_chars(std::string_view text);

// `extension_install`'s work: the vendor's CLI adds the import folder as a
// marketplace, then installs the plugin from it, each run within
// `limit_seconds`, with the profile's variable; then the extension is marked
// installed.
lib::Result<Library> install_extension(const std::filesystem::path& library_dir, std::string_view id,
                                       std::uint64_t limit_seconds = kInstallStepSeconds);

}  // namespace quorvelle::agents
