/*
 * Checks which environment variables a started program gets to see. Variables set through
 * set_engine_variable are recorded and withheld from children, unless the user had already set
 * them; a fixed secret is withheld as well. The test asks the lookup functions first, then starts
 * a real env program and searches its output.
 */
#include "platform/engine_env.hpp"
#include "platform/process_tree.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

using namespace quorvelle;

namespace {

// Reads until end of file or an error, so it returns once the child has closed its output.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

TEST(EngineEnv, OursIsSetAndWithheldFromChildrenTheUsersIsKeptAndPassedOn) {
  ::unsetenv("QV_TEST_ENGINE_OWN");
  quorvelle::testing::ScopedEnv users("QV_TEST_ENGINE_USER", "the user's");
  quorvelle::testing::ScopedEnv key("BRISQUEL_API_KEY", "sk-only-for-this-program");

  platform::set_engine_variable("QV_TEST_ENGINE_OWN", "1");
  platform::set_engine_variable("QV_TEST_ENGINE_USER", "ours");

  // This process (and so the engine's processes it starts) sees both; the user's value stays.
  EXPECT_STREQ(std::getenv("QV_TEST_ENGINE_OWN"), "1");
  EXPECT_STREQ(std::getenv("QV_TEST_ENGINE_USER"), "the user's");
  EXPECT_TRUE(platform::is_engine_variable("QV_TEST_ENGINE_OWN"));
  EXPECT_TRUE(platform::is_withheld_entry("QV_TEST_ENGINE_OWN=1"));
  EXPECT_FALSE(platform::is_engine_variable("QV_TEST_ENGINE_USER"));
  EXPECT_FALSE(platform::is_engine_variable("QV_TEST_ENGINE"));
  // Entries have the form NAME=value; a bare name is not one.
  EXPECT_FALSE(platform::is_withheld_entry("QV_TEST_ENGINE_OWN"));
  EXPECT_FALSE(platform::is_withheld_entry("QV_TEST_ENGINE_USER=the user's"));
  // The variable the user had set was never recorded as ours.
  EXPECT_EQ(platform::engine_variables(), std::vector<std::string>{"QV_TEST_ENGINE_OWN"});
  EXPECT_TRUE(platform::is_withheld_entry("BRISQUEL_API_KEY=x"));
  EXPECT_FALSE(platform::is_withheld_entry("BRISQUEL_API_KEY_HINT=x"));
  EXPECT_EQ(platform::withheld_variables(), (std::vector<std::string>{"QV_TEST_ENGINE_OWN", "BRISQUEL_API_KEY"}));

  // A program started for the user gets the user's variable, not ours and not the secret.
  std::error_code ec;
  auto child = platform::ChildProcess::spawn({.program = "/usr/bin/env"}, ec);
  ASSERT_TRUE(child) << ec.message();
  auto out = child->take_stdout();
  // The leading newline lets the first variable match as a whole line too. Reading comes before
  // reaping, so a full pipe cannot hold up the child.
  std::string env = "\n" + read_all(out.get());
  child->reap();
  EXPECT_NE(env.find("\nQV_TEST_ENGINE_USER=the user's\n"), std::string::npos);
  EXPECT_EQ(env.find("QV_TEST_ENGINE_OWN"), std::string::npos);
  EXPECT_EQ(env.find("sk-only-for-this-program"), std::string::npos);
}
