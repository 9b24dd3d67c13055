// GLib's log records (GTK's and WebKit's among them) go through the
// program's own sink and filter, not straight to standard error.
#include "shell/glib_log.hpp"
#include "support/log_capture.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace quorvelle::shell {
namespace {

TEST(GlibLog, RecordsGoThroughTheProgramsSinkAndFilter) {
  // The sink of the tests admits the targets below "quorvelle_lib" only.
  testing::LogCapture logs;
  route_glib_logs();
  route_glib_logs();  // once per process; a second call changes nothing
  ::testing::internal::CaptureStderr();
  g_log("quorvelle_lib-glibtest", G_LOG_LEVEL_WARNING, "disk %s at %d%%", "full", 97);
  g_log("quorvelle_lib-glibtest", G_LOG_LEVEL_MESSAGE, "a message");
  g_log("quorvelle_lib-glibtest", G_LOG_LEVEL_CRITICAL, "assertion failed");
  g_log("Gtk", G_LOG_LEVEL_WARNING, "a toolkit warning the filter leaves out");
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = logs.text();

  EXPECT_NE(out.find("Z warning quorvelle_lib-glibtest: disk full at 97%\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Z  info quorvelle_lib-glibtest: a message\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Z error quorvelle_lib-glibtest: assertion failed\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("toolkit warning"), std::string::npos) << out;
  // Nothing reaches standard error raw.
  EXPECT_EQ(err.find("disk full"), std::string::npos) << err;
  EXPECT_EQ(err.find("toolkit warning"), std::string::npos) << err;
  EXPECT_EQ(out.find("\x1b["), std::string::npos) << "the sink's colour choice applies";
}

TEST(GlibLog, Levels) {
  using lib::log::Level;
  EXPECT_EQ(glib_log_level(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL), Level::Error);
  EXPECT_EQ(glib_log_level(G_LOG_LEVEL_CRITICAL), Level::Error);
  EXPECT_EQ(glib_log_level(G_LOG_LEVEL_WARNING), Level::Warn);
  EXPECT_EQ(glib_log_level(G_LOG_LEVEL_MESSAGE), Level::Info);
  EXPECT_EQ(glib_log_level(G_LOG_LEVEL_INFO), Level::Info);
  EXPECT_EQ(glib_log_level(G_LOG_LEVEL_DEBUG), Level::Debug);
}

}  // namespace
}  // namespace quorvelle::shell
