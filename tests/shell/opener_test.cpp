/*
 * Opens a link of a made-up scheme and looks at the environment its handler was started with. A
 * temporary home holds the handler script, its desktop entry and the entry that makes it the
 * default, and the XDG variables lead GLib there. The script writes its environment to a file,
 * which the test waits for and searches.
 */
#include "platform/engine_env.hpp"
#include "shell/plugins.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace quorvelle;
using quorvelle::testing::ScopedEnv;
using quorvelle::testing::TempDir;
using quorvelle::testing::write_file;
namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// The default handler of a link is a program started for the user: it gets the
// user's environment, without our secrets and the variables set for our engine.
TEST(Opener, TheDefaultHandlerGetsNeitherOurSecretsNorOurEngineVariables) {
  TempDir home;
  const fs::path out = home / "handler-env.txt";
  // The script writes beside the final name and then renames, so once the file exists it is
  // complete.
  write_file(home / "handler.sh", "#!/bin/sh\nenv > \"" + out.native() + ".part\"\nmv \"" + out.native() +
                                      ".part\" \"" + out.native() + "\"\n");
  fs::permissions(home / "handler.sh", fs::perms::owner_all);
  fs::create_directories(home / "data/applications");
  fs::create_directories(home / "config");
  write_file(home / "data/applications/qv-test-handler.desktop",
             "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" + (home / "handler.sh").native() +
                 " %u\nMimeType=x-scheme-handler/qvtest;\nNoDisplay=true\n");
  write_file(home / "config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/qvtest=qv-test-handler.desktop\n");
  // GLib keeps its cache of the handlers' details under the home.
  ScopedEnv own_home("HOME", home.path().native());
  ScopedEnv data("XDG_DATA_HOME", (home / "data").native());
  // This folder is never made, so the machine's own handlers stay out of the lookup.
  ScopedEnv dirs("XDG_DATA_DIRS", (home / "none").native());
  ScopedEnv config("XDG_CONFIG_HOME", (home / "config").native());
  ScopedEnv key("BRISQUEL_API_KEY", "sk-never-for-children");
  // The control: an ordinary variable must arrive, or an empty environment would pass the checks
  // below.
  ScopedEnv users("QV_TEST_OPENER_USER", "kept");
  ::unsetenv("QV_TEST_OPENER_ENGINE");
  platform::set_engine_variable("QV_TEST_OPENER_ENGINE", "1");

  auto failed = shell::OpenerPlugin::open_url("qvtest://example/path");
  ASSERT_FALSE(failed.has_value()) << *failed;
  // The handler is a process of its own, so its file is polled for, 500 times 10 ms or about five
  // seconds at most.
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(out));
  // The added newline lets a search for "\nNAME=" match the first line too.
  std::string env = "\n" + read_text(out);
  EXPECT_NE(env.find("\nQV_TEST_OPENER_USER=kept\n"), std::string::npos);
  EXPECT_EQ(env.find("BRISQUEL_API_KEY"), std::string::npos);
  // The value is searched for by itself, in case it arrives under another name.
  EXPECT_EQ(env.find("sk-never-for-children"), std::string::npos);
  EXPECT_EQ(env.find("QV_TEST_OPENER_ENGINE"), std::string::npos);
}
