// Captures the program's log lines (standard output) while it lives.
#pragma once

#include "lib/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvelle::testing {

class LogCapture {
 public:
  LogCapture() {
    // The sink is process-wide and installed once: every quorvelle target at debug and above.
    static const bool installed =
        lib::log::install(lib::log::Filter({{"quorvelle_lib", lib::log::Level::Debug}}), false);
    (void)installed;
    ::testing::internal::CaptureStdout();
  }
  // Ends the capture and gives what was logged; call once.
  std::string text() { return ::testing::internal::GetCapturedStdout(); }
};

}  // namespace quorvelle::testing
