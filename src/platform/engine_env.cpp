#include "platform/engine_env.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <string>

namespace quorvelle::platform {
namespace {

// Written at start, before other threads exist; read from any thread after,
// also while the process runs its exit handlers (a child started then still
// builds its environment from them), so never destroyed.
constexpr std::size_t kMaxVariables = 8;
using Names = std::array<std::string, kMaxVariables>;
Names& names() {
  static auto* n = new Names;
  return *n;
}
std::atomic<std::size_t> g_count{0};

// Secrets only this program reads.
constexpr std::array<std::string_view, 1> kSecretVariables = {"BRISQUEL_API_KEY"};

}  // namespace

void set_engine_variable(const char* name, const char* value) {
  if (std::getenv(name) != nullptr) return;
  std::size_t n = g_count.load(std::memory_order_relaxed);
  if (n == kMaxVariables || ::setenv(name, value, 0) != 0) return;
  names()[n] = name;
  g_count.store(n + 1, std::memory_order_release);
}

bool is_engine_variable(std::string_view name) {
  std::size_t n = g_count.load(std::memory_order_acquire);
  const Names& all = names();
  for (std::size_t i = 0; i < n; ++i) {
    if (all[i] == name) return true;
  }
  return false;
}

std::vector<std::string> engine_variables() {
  std::size_t n = g_count.load(std::memory_order_acquire);
  const Names& all = names();
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)};
}

bool is_secret_variable(std::string_view name) {
  return std::find(kSecretVariables.begin(), kSecretVariables.end(), name) != kSecretVariables.end();
}

bool is_withheld_from_children(std::string_view name) { return is_secret_variable(name) || is_engine_variable(name); }

bool is_withheld_entry(std::string_view entry) {
  auto eq = entry.find('=');
  return eq != std::string_view::npos && is_withheld_from_children(entry.substr(0, eq));
}

std::vector<std::string> withheld_variables() {
  std::vector<std::string> names = engine_variables();
  names.insert(names.end(), kSecretVariables.begin(), kSecretVariables.end());
  return names;
}

}  // namespace quorvelle::platform
