// The web process extension (web_process/extension.cpp): its module is built
// as a shared library, embedded in the program, and written under the
// application data folder at start, where the web engine loads it into each
// web process.
#pragma once

#include "lib/result.hpp"

#include <filesystem>
#include <span>

namespace quorvelle::shell {

// The module's bytes, as built with the program.
std::span<const unsigned char> web_process_extension_module();

// Makes `dir` (created with mode 0700 when missing) hold the module and
// nothing else, and answers `dir`. The module is written only when `dir` does
// not already hold the same bytes: under a temporary name beside `dir`, then
// renamed into it, so a web process starting meanwhile finds the old module
// or the new one, never a part. Files of other names in `dir` are removed
// (the engine would load them). Fails with the system's text.
lib::Result<std::filesystem::path> install_web_process_extension(const std::filesystem::path& dir);

}  // namespace quorvelle::shell
