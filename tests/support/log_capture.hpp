// Captures the program's log lines (standard output) while it lives.
#pragma once

#include "lib/log.hpp"

#include <gtest/gtest.h>

#include <iostream>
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

// A captured log, printed when the test has failed. The capture holds the
// test's own output too, so `take` reads it once; later calls answer the same.
struct ShowOnFailure {
  LogCapture& log;
  std::string text;
  bool taken = false;
  const std::string& take() {
    if (!taken) text = log.text();
    taken = true;
    return text;
  }
  ~ShowOnFailure() {
    take();
    if (::testing::Test::HasFailure()) std::cout << text;
  }
};

}  // namespace quorvelle::testing
