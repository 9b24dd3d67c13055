// The environment and program path of a child: the inherited environment with
// a fixed set of CLAUDE* variables removed, the caller's variables on top,
// and PATH handling (":" separated, never an empty element, since an empty
// element means the current folder).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::pty {

// True for an inherited variable that must not reach a child: the upper-cased
// name equals CLAUDECODE, CLAUDE_PID, CLAUDE_CODE_SSE_PORT,
// CLAUDE_CODE_ENTRYPOINT or CLAUDE_CODE_CHILD_SESSION, or begins with
// CLAUDE_CODE_SESSION or CLAUDE_CODE_MESSAGING_.
bool scrub_claude_env(std::string_view name);

// True for an inherited variable that holds a secret of this program's own
// and never reaches a child: BRISQUEL_API_KEY (exact name).
bool scrub_secret_env(std::string_view name);

// A snapshot of this process's environment as "NAME=VALUE" entries.
std::vector<std::string> current_environment();

// The child's environment: `base` without the scrubbed names (and without
// entries that have no "="), then each of `set` replacing an entry of the
// same name (names compare exactly) or appended. A variable in `set` reaches
// the child even when its name would be scrubbed, except a secret of
// scrub_secret_env, which never does.
std::vector<std::string> build_child_env(const std::vector<std::string>& base,
                                         const std::map<std::string, std::string>& set);

// Rewrites a PATH entry without empty elements (an empty element means the
// current folder); a PATH with no folder left is removed.
void normalize_search_path(std::vector<std::string>& env);

// The value of `name` in "NAME=VALUE" entries, or nullptr.
const std::string* find_env(const std::vector<std::string>& env, std::string_view name, std::size_t* value_at = nullptr);

// Folders joined with ":"; empty folders are left out.
std::string join_search_path(const std::vector<std::string>& dirs);

// The non-empty elements of a PATH value, in order.
std::vector<std::string> split_search_path(std::string_view value);

// Where to look for `program`: the program itself when it holds a "/",
// otherwise "<dir>/<program>" for every element of `path_value` (the usual
// /usr/local/bin:/usr/bin:/bin when it has none). An empty program has none.
std::vector<std::string> program_candidates(std::string_view program, std::string_view path_value);

}  // namespace quorvelle::pty
