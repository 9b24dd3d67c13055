/*
 * Creates and stops swarms and turns their state into JSON. Creation checks the folder and the
 * limits, makes the folders on disk, and only then hands the finished record to the SwarmRegistry,
 * which the app state holds. Stopping runs the other way: the registry gives up the agents first,
 * then their terminal sessions are killed. Failures come back as text for the requester, and
 * functions that return an optional string return nothing on success.
 */
#include "swarm/lifecycle.hpp"

#include "lib/log.hpp"
#include "platform/random.hpp"
#include "pty/pty.hpp"
#include "security/allowed_dirs.hpp"
#include "security/atomic_write.hpp"
#include "security/beneath.hpp"
#include "security/path_rules.hpp"
#include "swarm/agent_process.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

namespace quorvelle::swarm {
namespace fs = std::filesystem;

// Null when the app state holds no registry, so each caller tests the result before using it.
SwarmRegistry* swarm_registry(lib::AppContext& app) { return app.state().try_get<SwarmRegistry>(); }

std::uint64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch gives a negative count, which would wrap to a huge unsigned
  // number; it becomes 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Fractions round up, so 2.1 gives 3 and 0.2 gives 1, never 0. NaN and values at or above the cap
// are dealt with before the cast, because converting a double that does not fit the integer type
// is undefined.
std::uint32_t max_agents_from(std::optional<double> requested) {
  if (!requested || std::isnan(*requested) || *requested <= 0) return kDefaultMaxAgents;
  if (*requested >= kMaxAgentsCap) return kMaxAgentsCap;
  return static_cast<std::uint32_t>(std::ceil(*requested));
}

// The random part keeps ids apart when two swarms are created in the same millisecond. Time 1000
// with bytes 0a ff 00 3c gives "swarm-1000-0aff003c"; the padding to two digits keeps that part at
// eight characters.
std::string new_swarm_id(std::uint64_t created_at) {
  unsigned char bytes[4];
  platform::random_bytes(bytes, sizeof bytes);
  return fmt::format("swarm-{}-{:02x}{:02x}{:02x}{:02x}", created_at, bytes[0], bytes[1], bytes[2], bytes[3]);
}

fs::path swarm_dir_path(const fs::path& working_directory, std::string_view swarm_id) {
  return working_directory / kToolFolder / "swarms" / fs::path(std::string(swarm_id));
}

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Returns the normalised path, or the refusal text. The checks go from the text alone to the file
// system: form, root, protected list, and last the place the path really leads to.
std::variant<fs::path, std::string> check_working_directory(std::string_view requested,
                                                            const std::vector<fs::path>& protected_list) {
  // The empty test must stay first, as front() on an empty view is undefined.
  if (requested.empty() || requested.front() != '/') return std::string("workingDirectory must be an absolute path");
  // Network-style ("//host/...") texts, texts that do not normalise and
  // paths through unsafe links are refused alike.
  if (!security::is_plain_local_path(requested)) {
    return std::string("workingDirectory must be a local path, not a network share");
  }
  auto normal = security::normalize_path(requested);
  if (!normal) return std::string("workingDirectory must be a local path, not a network share");
  if (security::last_name(*normal).empty()) return std::string("workingDirectory must not be a filesystem root");
  if (security::path_is_under_any(*normal, protected_list)) {
    return std::string("workingDirectory is a protected system location");
  }
  // The swarm folders are made before the grant checks where links lead, so
  // a link into a protected location is refused here, before anything is made.
  auto canonical = security::canonical_path(*normal);
  // A path that cannot be resolved is refused like a protected one, since where it leads is
  // unknown.
  if (!canonical || security::path_is_under_any(*canonical, protected_list)) {
    return std::string("workingDirectory is a protected system location");
  }
  // The canonical form serves only for the check; the caller gets the path as it was asked for,
  // links included.
  return *normal;
}

// Writes one .gitignore, into the outermost of the two folders that this call creates. If
// kToolFolder is new, the file goes there and "swarms" is left to make_swarm_folders; if only
// "swarms" is new, it goes there; if both exist, nothing is written. A folder that was there
// before is thus never given the file. Errors do not stop the creation of the swarm.
void make_tool_folder(const fs::path& working_directory) {
  std::error_code ec;
  fs::create_directories(working_directory, ec);
  if (ec) return;  // the swarm folders report it
  fs::path folder = working_directory;
  for (std::string_view name : {kToolFolder, std::string_view("swarms")}) {
    folder /= name;
    bool made = fs::create_directory(folder, ec);
    if (ec) return;
    if (!made) continue;
    if (auto error = security::atomic_write(folder / ".gitignore", kToolGitignore)) {
      lib::log::warn(kLogTarget, "[Swarm] Could not write {}: {}", (folder / ".gitignore").string(),
                     os_error_text(error));
    }
    return;
  }
}

// Parents are made as needed and an existing folder is no error. The first failure ends the loop,
// and folders made before it stay.
std::optional<std::string> make_swarm_folders(const fs::path& swarm_dir) {
  for (std::string_view name : kSwarmFolders) {
    fs::path folder = swarm_dir / name;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      std::string text = os_error_text(ec);
      lib::log::error(kLogTarget, "[Swarm] Failed to create swarm: {}", text);
      return fmt::format("{} ({})", text, folder.string());
    }
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kNoFileAccessText =
    "workingDirectory cannot be opened for file access (protected or invalid location)";

// The five swarm folders, made through the granted folder that holds them:
// a link put on the way after the check stops the creation (ELOOP).
std::optional<std::string> make_swarm_folders_beneath(const security::FileAccess& access, const fs::path& swarm_dir) {
  for (std::string_view name : kSwarmFolders) {
    fs::path folder = swarm_dir / name;
    if (auto ec = security::make_dirs_beneath(access, folder)) {
      std::string text = os_error_text(ec);
      lib::log::error(kLogTarget, "[Swarm] Failed to create swarm: {}", text);
      return fmt::format("{} ({})", text, folder.string());
    }
  }
  return std::nullopt;
}

}  // namespace

// The requester decides how the folder is opened. An McpClient must name a folder that the present
// file access already resolves, and gets no new grant; for others the folder is added to the
// allowed ones by allow_swarm_dir. Both ways fill real_directory, while working_directory keeps
// the checked path.
lib::Result<std::string> swarm_create_impl(lib::AppContext& app, const CreateSwarmOptions& options,
                                           SwarmRequester requester) {
  auto fail = [](std::string text) { return lib::Result<std::string>(lib::Error{std::move(text)}); };
  SwarmRegistry* registry = swarm_registry(app);
  if (registry == nullptr) return fail(std::string(kNoRegistryText));
  if (options.name.empty() || options.goal.empty() || options.working_directory.empty()) {
    return fail("Missing required fields: name, goal, workingDirectory");
  }
  std::vector<fs::path> protected_list;
  // Without AllowedDirs the list stays empty and the check has nothing protected to compare with;
  // allow_swarm_dir refuses later in that case.
  if (auto* dirs = app.state().try_get<security::AllowedDirs>()) protected_list = dirs->protected_locations();
  auto checked = check_working_directory(options.working_directory, protected_list);
  if (auto* text = std::get_if<std::string>(&checked)) return fail(std::move(*text));
  fs::path working_directory = std::get<fs::path>(std::move(checked));

  // Asked before anything touches the disk, so that a refusal here leaves no folders behind.
  // insert can still refuse at the end, as another creation may have come in between.
  if (auto limit = registry->check_limits()) return fail(std::move(*limit));

  Swarm swarm;
  swarm.max_agents = max_agents_from(options.max_agents);
  swarm.created_at = now_millis();
  swarm.id = new_swarm_id(swarm.created_at);
  fs::path swarm_dir = swarm_dir_path(working_directory, swarm.id);
  if (requester == SwarmRequester::McpClient) {
    auto access = security::file_access_context(app);
    std::optional<fs::path> resolved;
    if (access) resolved = access->resolve(working_directory.native(), /*keep_last_name=*/false);
    if (!resolved) return fail(std::string(kNoFileAccessText));
    // Built from the resolved folder, not the requested one, so that the path lies under what the
    // file access resolved.
    if (auto error = make_swarm_folders_beneath(*access, swarm_dir_path(*resolved, swarm.id)))
      return fail(std::move(*error));
    swarm.real_directory = *resolved;
  } else {
    make_tool_folder(working_directory);
    if (auto error = make_swarm_folders(swarm_dir)) return fail(std::move(*error));
    if (!allow_swarm_dir(app, working_directory)) return fail(std::string(kNoFileAccessText));
    swarm.real_directory = security::canonical_path(working_directory).value_or(working_directory);
  }

  swarm.name = options.name;
  swarm.goal = options.goal;
  swarm.working_directory = working_directory;
  // Copied now because the swarm is moved into the registry on the next line, while the log and
  // the result still need the id.
  std::string id = swarm.id;
  if (auto limit = registry->insert(std::move(swarm))) return fail(std::move(*limit));
  lib::log::info(kLogTarget, "[Swarm] Created swarm {} at {}", id, swarm_dir.string());
  return id;
}

// An unknown swarm is an error, but a known one without agents is not: it gives an empty list and
// nothing to kill.
std::optional<std::string> swarm_stop_impl(lib::AppContext& app, std::string_view swarm_id) {
  SwarmRegistry* registry = swarm_registry(app);
  if (registry == nullptr) return std::string(kNoRegistryText);
  if (swarm_id.empty()) return std::string("swarmId is required");
  auto taken = registry->stop(swarm_id);
  if (!taken) return fmt::format("Swarm {} not found", swarm_id);
  // Logged after the list was emptied; the count is the one taken under the lock.
  lib::log::info(kLogTarget, "[Swarm] Stopping swarm {} ({} agents)", swarm_id, taken->size());
  std::vector<std::shared_ptr<pty::PtySession>> sessions;
  for (auto& agent : *taken) sessions.push_back(agent.pty);
  // The sessions are collected first so that they are ended in one call rather than one after the
  // other.
  pty::pty_kill_sessions(sessions);
  return std::nullopt;
}

// Takes the agents' sessions out of the registry without killing them: the caller must do that, as
// stop_all does. Without a registry the list is empty.
std::vector<std::shared_ptr<pty::PtySession>> stop_all_sessions(lib::AppContext& app) {
  SwarmRegistry* registry = swarm_registry(app);
  if (registry == nullptr) return {};
  return registry->stop_all();
}

void stop_all(lib::AppContext& app) { pty::pty_kill_sessions(stop_all_sessions(app)); }

// Returns true only when the grant was added; both refusals are logged, and swarm_create_impl then
// gives up the creation. What is inserted is the grant made by the validation, not the folder as
// passed in.
bool allow_swarm_dir(lib::AppContext& app, const fs::path& folder) {
  auto* dirs = app.state().try_get<security::AllowedDirs>();
  if (dirs == nullptr) {
    lib::log::warn(kLogTarget, "AllowedDirs state is not managed; {} was not allow-listed", folder.string());
    return false;
  }
  auto validated = security::validate_folder_grant(folder.string(), dirs->protected_locations());
  if (!validated) {
    lib::log::warn(kLogTarget, "not allow-listing {}: {}", folder.string(),
                   security::grant_error_text(validated.error));
    return false;
  }
  security::allowed_dirs_insert(*dirs, *validated.grant);
  return true;
}

boost::json::object swarm_summary_json(const SwarmSummary& s) {
  boost::json::object o;
  o["id"] = s.id;
  o["name"] = s.name;
  o["state"] = swarm_state_name(s.state);
  o["activeAgents"] = static_cast<std::uint64_t>(s.active_agents);
  o["totalAgents"] = s.total_agents;
  o["createdAt"] = s.created_at;
  o["goal"] = s.goal;
  return o;
}

// "exitCode" appears only once an exit is recorded, and "stopped" only when it is true, so a
// reader must take a missing "stopped" as false.
boost::json::object agent_run_state_json(const AgentRunState& state) {
  boost::json::object o;
  o["id"] = state.id;
  o["running"] = state.running;
  if (state.exit) {
    o["exitCode"] = state.exit->code;
    if (state.exit->stopped) o["stopped"] = true;
  }
  return o;
}

}  // namespace quorvelle::swarm
