// Installing a verified release on Linux: the release is the new
// self-contained executable. Its bytes are written beside the program under a
// temporary name (mode 0755, flushed to disk), renamed over the program, and
// the program is started again with its arguments in place of this process.
#pragma once

#include "lib/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::update {

struct InstallTarget {
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // argv, with argv[0]
};

// This process's executable and its arguments.
lib::Result<InstallTarget> running_program();

// Writes `bytes` to a new file in the folder of `executable` (mode 0755,
// flushed) and answers its path. Fails with the system's text when the
// folder cannot be written; then nothing is left behind.
lib::Result<std::filesystem::path> stage_release(std::string_view bytes, const std::filesystem::path& executable);

// Renames `staged` over the target's executable and replaces this process
// with it. Returns only on failure: the staged file is removed, and when the
// new program could not be started the old one is put back in its place.
lib::Error replace_and_restart(const std::filesystem::path& staged, const InstallTarget& target);

}  // namespace quorvelle::update
