/*
 * Finds out which agent CLIs are installed, which versions npm offers and which models a CLI
 * lists, by running programs and parsing what they print. Status checks run side by side after the
 * shell's PATH has been learnt again, while registry queries go one at a time. The registry
 * queries share a RegistryReach: once it is marked, later queries are answered with a fixed error
 * and no npm is started. A failed run arrives as text in a CliRunOutcome, and the JSON functions
 * turn the finished structs into objects.
 */
#include "agents/cli_status.hpp"

#include "pty/shell_path.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <iterator>
#include <set>

namespace quorvelle::agents {
namespace {

namespace json = lib::json;

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Calls `f` with each line without its "\n"; a final line end adds no empty line, so "a\nb\n"
// gives "a" and "b". A "\r" stays in the line, which is why the callers trim.
void each_line(std::string_view text, const auto& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

AgentCliStatus fallback_agent_cli_status(const swarm::AgentCliDescriptor& cli) {
  AgentCliStatus s;
  s.key = std::string(cli.key);
  s.program = cli_program_name(cli);
  s.install = find_install_recipe(cli.key);
  // Format 3 marks a row without a model listing; list_cli_models refuses it before anything is
  // run.
  s.can_list_models = cli.list_format != 3;
  return s;
}

AgentCliStatus agent_cli_status(const swarm::AgentCliDescriptor& cli) {
  AgentCliStatus s = fallback_agent_cli_status(cli);
  // Installed means no more than that an executable was found. A failed version run below leaves
  // `version` empty and does not change this.
  s.installed = resolve_cli_executable(s.program).has_value();
  if (s.installed) {
    auto run = run_cli_once_plain(s.program, {"--version"}, kVersionLimitSeconds);
    if (run.ok()) s.version = parse_cli_version(*run.output);
  }
  return s;
}

std::vector<AgentCliStatus> status_all_agent_clis() {
  // Each check asks the user's shell again: a CLI installed meanwhile (by a
  // version manager, say) may have put a new folder on its PATH.
  const bool no_answer = pty::relearn_shell_path().shell_did_not_answer;
  auto table = swarm::agent_cli_table();
  std::vector<std::future<AgentCliStatus>> running;
  for (const auto& row : table) {
    // The async policy starts the check at once; the default policy may put it off until get() and
    // so run the rows one after another. The row is captured by reference, so the table has to
    // outlive the threads.
    running.push_back(std::async(std::launch::async, [&row] { return agent_cli_status(row); }));
  }
  std::vector<AgentCliStatus> out;
  // Collected by index, so the order is the table's whichever check ends first.
  for (std::size_t i = 0; i < table.size(); ++i) {
    try {
      // get() throws again what the check threw, so a failure costs its own row and no other.
      out.push_back(running[i].get());
    } catch (...) {
      out.push_back(fallback_agent_cli_status(table[i]));
    }
    // Set after the try block so that fallback rows carry the flag as well.
    out.back().shell_did_not_answer = no_answer;
  }
  return out;
}

json::object agent_cli_descriptor_json(const AgentCliStatus& s) {
  json::object o;
  o["key"] = s.key;
  o["program"] = s.program;
  o["installed"] = s.installed;
  if (s.version) o["version"] = *s.version;
  o["canListModels"] = s.can_list_models;
  if (s.install.kind == InstallKind::None) {
    o["install"] = nullptr;
  } else {
    json::object install;
    install["kind"] = install_kind_name(s.install.kind);
    install["target"] = s.install.target;
    o["install"] = std::move(install);
  }
  if (s.shell_did_not_answer) o["shellDidNotAnswer"] = true;
  return o;
}

CliRunOutcome npm_latest_version(std::string_view package) {
  return run_cli_once_plain("npm", {"view", std::string(package), "version"}, kNpmViewLimitSeconds);
}

bool npm_says_registry_unreachable(const CliRunOutcome& run) {
  if (run.ok()) return false;
  // npm's network error codes, as its first error line names them.
  static constexpr std::string_view kSigns[] = {
      "did not answer within", "ENOTFOUND", "EAI_AGAIN",    "EAI_FAIL",  "ECONNREFUSED",   "ECONNRESET", "ETIMEDOUT",
      "ENETUNREACH",           "ENETDOWN",  "EHOSTUNREACH", "EHOSTDOWN", "ESOCKETTIMEDOUT"};
  // The first sign is the wording of run_cli_once at its deadline and must change together with
  // it. The others are searched for in the npm line that cli_run_error_text picked: "npm error
  // code ENOTFOUND" matches, "npm error code E404" does not.
  return std::any_of(std::begin(kSigns), std::end(kSigns),
                     [&](std::string_view sign) { return run.error.find(sign) != std::string::npos; });
}

bool has_outside_network() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;  // unknown: let npm find out
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // An interface may have no address at all, so the null test has to come before the family is
    // read.
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    // One match ends the loop. Entries of other families, such as link-layer addresses, do not
    // count.
    found = i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6;
  }
  ::freeifaddrs(list);
  return found;
}

RegistryReach& process_registry_reach() {
  // Built on the first call, which C++ makes thread-safe. Callers that use it share one mark and
  // one query lock.
  static RegistryReach reach;
  return reach;
}

std::vector<AgentCliVersionCheck> latest_cli_versions(RegistryReach& reach) {
  // A registry of the user's own (on this machine, perhaps) is left to npm.
  auto registry_set = [] {
    for (const char* name : {"npm_config_registry", "NPM_CONFIG_REGISTRY"}) {
      // A variable that is set but empty counts as not set.
      const char* v = std::getenv(name);
      if (v != nullptr && *v != '\0') return true;
    }
    return false;
  };
  // The cheap tests come first, and the interfaces are listed just when their answer matters. The
  // mark made here holds for the whole pause, so later calls in that time start no npm either.
  if (!reach.unreachable() && !registry_set() && !has_outside_network()) reach.mark_unreachable();

  std::vector<AgentCliVersionCheck> out;
  for (const auto& r : install_table()) {
    if (r.kind != InstallKind::Npm) continue;
    AgentCliVersionCheck c;
    c.key = std::string(r.key);
    try {
      // Still empty after the locked block when the query was skipped.
      std::optional<CliRunOutcome> run;
      {
        // One npm at a time in this process: each is a runtime of its own.
        std::lock_guard lock(reach.query_mutex());
        // Tested again under the lock, because another caller may have marked the registry while
        // this one waited its turn.
        if (!reach.unreachable()) {
          run = npm_latest_version(r.target);
          // Marked before the lock is released, so the next in line sees it. A silent registry
          // thus costs one 20 s wait, not one per package.
          if (npm_says_registry_unreachable(*run)) reach.mark_unreachable();
        }
      }
      if (!run) {
        c.error = std::string(kRegistryUnreachableText);
      } else if (run->ok()) {
        // From here one of `latest` and `error` is filled: output without a version counts as an
        // error.
        c.latest = parse_cli_version(*run->output);
        if (!c.latest) c.error = "npm reported no version";
      } else {
        c.error = run->error;
      }
    } catch (...) {
      c.error = "version check panicked";
    }
    out.push_back(std::move(c));
  }
  return out;
}

json::object agent_cli_version_check_json(const AgentCliVersionCheck& c) {
  json::object o;
  o["key"] = c.key;
  if (c.latest) o["latest"] = *c.latest;
  if (c.error) o["error"] = *c.error;
  return o;
}

std::vector<std::string> parse_model_list(int list_format, std::string_view output) {
  std::vector<std::string> candidates;
  if (list_format == 0) {
    bool ok = false;
    json::value v = lib::parse_json(output, ok);
    // Points into `v`, which must stay alive while the list is read. It stays null for invalid
    // JSON or another shape, and the result is then empty.
    const json::array* list = nullptr;
    if (ok) {
      if (v.is_array()) {
        list = &v.as_array();
      } else if (v.is_object()) {
        auto it = v.as_object().find("models");
        if (it != v.as_object().end() && it->value().is_array()) list = &it->value().as_array();
      }
    }
    if (list) {
      for (const auto& e : *list) {
        if (!e.is_object()) continue;
        const auto& o = e.as_object();
        auto vis = o.find("visibility");
        // An entry is dropped just when its visibility is a string other than "list"; a missing or
        // non-string value keeps it.
        if (vis != o.end() && vis->value().is_string() && vis->value().as_string() != "list") continue;
        auto slug = o.find("slug");
        if (slug != o.end() && slug->value().is_string()) candidates.emplace_back(slug->value().as_string());
      }
    }
  } else if (list_format == 1) {
    each_line(output, [&](std::string_view line) {
      auto t = trim(line);
      if (t.find('/') != std::string_view::npos) candidates.emplace_back(t);
    });
  } else if (list_format == 2) {
    each_line(output, [&](std::string_view line) {
      // The first " - " splits the line: "a-1 - fast - cheap" gives "a-1". A hyphen without spaces
      // around it stays in the id.
      auto dash = line.find(" - ");
      if (dash != std::string_view::npos) candidates.emplace_back(trim(line.substr(0, dash)));
    });
  }
  std::vector<std::string> kept;
  std::set<std::string, std::less<>> seen;
  for (auto& c : candidates) {
    // A result that tests true means the id was refused.
    if (swarm::validate_model_id(c)) continue;
    // The set gets its own copy, so the string can still be moved into `kept` afterwards.
    if (!seen.insert(c).second) continue;
    kept.push_back(std::move(c));
  }
  return kept;
}

ModelListOutcome list_cli_models(std::string_view key) {
  const swarm::AgentCliDescriptor* row = nullptr;
  for (const auto& r : swarm::agent_cli_table()) {
    if (r.key == key) row = &r;
  }
  if (!row) return {std::nullopt, "Unknown agent CLI " + std::string(key)};
  if (row->list_format == 3) return {std::nullopt, std::string(key) + " cannot list its models; enter them by hand"};
  std::vector<std::string> args(row->list_models_args.begin(), row->list_models_args.end());
  auto run = run_cli_once_plain(cli_program_name(*row), std::move(args), kModelListLimitSeconds);
  if (!run.ok()) return {std::nullopt, run.error};
  auto models = parse_model_list(row->list_format, *run.output);
  // A run that worked but gave no usable id is an error too, so a successful outcome holds at
  // least one model.
  if (models.empty()) return {std::nullopt, std::string(key) + " listed no models"};
  return {std::move(models), {}};
}

}  // namespace quorvelle::agents
