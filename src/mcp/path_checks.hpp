// The path rules every MCP tool call passes before it runs: working folders
// of new swarms, agents and terminals lie inside a folder the user granted;
// files read through MCP lie inside a swarm's working directory and outside
// the application's own folders. MCP clients cannot widen the grants.
//
// All of it touches the file system: run it on the blocking pool.
#pragma once

#include "lib/app.hpp"
#include "mcp/tool_request.hpp"
#include "security/allowed_dirs.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvelle::mcp {

namespace fs = std::filesystem;

inline constexpr std::string_view kNotGrantedText =
    "Working directory must be inside a folder granted in Quorvelle (MCP clients cannot grant access)";
inline constexpr std::string_view kNotAFolderText = "Working directory does not exist or is not a folder";
inline constexpr std::string_view kOutsideSwarmsText = "Path outside allowed swarm working directories";
inline constexpr std::string_view kOwnDataText = "Path is inside Quorvelle's own data folder";
inline constexpr std::string_view kNoFileAccessText = "File access is not initialised";
inline constexpr std::string_view kPathTooLongText = "Path is longer than 4096 bytes";

// The refusal {"success":false,"error":kPathTooLongText} when a path or
// working folder of the call is longer than the system's limit
// (security::kMaxPathBytes, after trimming for folders); nothing otherwise.
// Looks at the text only: no file-system call, so it runs before the call
// waits for a blocking worker.
std::optional<json::value> refuse_long_path(const ToolRequest& call);

// True when the path is local, normalises, has no unsafe link, has no ".."
// after a symbolic link (where the kernel and the lexical reading part), can
// be made canonical, and its canonical form lies inside one of `roots`
// (component by component, compared exactly).
// Roots that forbid (the application's own folders) are resolved again at
// each call, so a link put in their place still covers its target.
bool path_inside_roots(std::string_view path, const std::vector<fs::path>& roots);

// The same test for roots that permit: real paths recorded when the folder
// was granted or the swarm created, compared as recorded. A root that has
// since become a link, or leads elsewhere, admits nothing
// (security::root_is_unchanged).
bool path_inside_recorded_roots(std::string_view path, const std::vector<fs::path>& roots);

// The resolved folder, or the refusal text.
std::variant<std::string, std::string> check_working_directory(std::string_view path,
                                                               const security::FileAccess& access, bool must_exist);

// Nothing when the path may be read, else the refusal text. `swarm_folders`
// are the swarms' real folders recorded at their creation.
std::optional<std::string> check_file_path(std::string_view path, const std::vector<fs::path>& swarm_folders,
                                           const fs::path& app_data_dir);

// The application data folder, its logs, the configuration folder of the
// application, and the data folder again; folders that cannot be resolved
// are left out.
std::vector<fs::path> own_data_folders(lib::AppContext& app);

// The call with its folders resolved, or the refusal value {"success":false,"error":...}.
// Stops at its next step, refused, once the work is abandoned (lib::work_abandoned).
std::variant<ToolRequest, json::value> prepare_tool_call(lib::AppContext& app, ToolRequest call,
                                                         const std::vector<fs::path>& swarm_folders);

}  // namespace quorvelle::mcp
