/*
 * Checks how an environment value becomes a log filter and whether colour is on. The main test is
 * a table: each row's value goes through filter_from_env_value, and its probes then ask the
 * resulting filter about a target and a level. The other tests look at the parsed directives
 * themselves and at the colour switch.
 */
#include "lib/log.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvelle::lib::log {
namespace {

// One question to a filter: whether a message from target at level should pass.
struct Probe {
  std::string target;
  Level level;
  bool expected;
};

// One environment value with its probes; nullopt stands for a variable that is not set.
struct FilterCase {
  const char* name;
  std::optional<std::string> value;
  std::vector<Probe> probes;
};

TEST(LogFilter, EnvironmentValueTable) {
  // The directive target quorvelle covers this name although it ends in the middle of the first
  // path segment, so targets match as plain text prefixes.
  const std::string own = "quorvelle_lib::bridge::swarm";
  // In the "longest target wins" row both directives match own, and the longer one decides: error
  // refuses Warn, which info would have let through. The mcp target matches only quorvelle=info,
  // so Info passes there.
  const std::vector<FilterCase> cases = {
      {"unset gives the default", std::nullopt,
       {{own, Level::Info, true}, {own, Level::Warn, true}, {own, Level::Debug, false},
        {"hyper::client", Level::Info, false}}},
      {"one debug directive without target", std::string("debug"),
       {{own, Level::Debug, true}, {"hyper::client", Level::Debug, true}, {own, Level::Trace, false}}},
      {"target and level", std::string("quorvelle_lib::bridge=warn"),
       {{own, Level::Warn, true}, {own, Level::Info, false}, {"quorvelle_lib::mcp", Level::Error, false}}},
      {"longest target wins", std::string("quorvelle=info,quorvelle_lib::bridge=error"),
       {{own, Level::Warn, false}, {own, Level::Error, true}, {"quorvelle_lib::mcp", Level::Info, true}}},
      {"one malformed piece drops the whole value", std::string("debug,quorvelle=loud"),
       {{own, Level::Info, true}, {own, Level::Debug, false}, {"other", Level::Error, false}}},
      {"malformed target drops the whole value", std::string("a b=info"),
       {{own, Level::Info, true}, {"a b", Level::Info, false}}},
      {"set but empty lets nothing through", std::string(""),
       {{own, Level::Error, false}, {own, Level::Info, false}}},
      {"empty pieces are skipped", std::string(",,quorvelle=debug,"),
       {{own, Level::Debug, true}, {"other", Level::Error, false}}},
      {"not valid UTF-8 gives the default", std::string("debug\xff"),
       {{own, Level::Info, true}, {own, Level::Debug, false}}},
      {"off silences a target", std::string("debug,quorvelle_lib::mcp=off"),
       {{"quorvelle_lib::mcp::server", Level::Error, false}, {own, Level::Debug, true}}},
      {"a bare target admits every level", std::string("quorvelle_lib::mcp"),
       {{"quorvelle_lib::mcp::server", Level::Trace, true}, {own, Level::Error, false}}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the same targets and levels recur in many rows.
    SCOPED_TRACE(c.name);
    Filter f = filter_from_env_value(c.value);
    for (const auto& p : c.probes) {
      EXPECT_EQ(f.enabled(p.target, p.level), p.expected) << p.target << " level " << static_cast<int>(p.level);
    }
  }
}

TEST(LogFilter, DefaultIsExactlyOneDirective) {
  Filter f = filter_from_env_value(std::nullopt);
  // Fatal on purpose: indexing [0] below needs the one element to be there.
  ASSERT_EQ(f.directives().size(), 1u);
  EXPECT_EQ(f.directives()[0], (Directive{"quorvelle", Level::Info}));
  // A valid value is taken as it is: the default is not added to it.
  Filter g = filter_from_env_value(std::string("debug"));
  ASSERT_EQ(g.directives().size(), 1u);
  EXPECT_EQ(g.directives()[0], (Directive{"", Level::Debug}));
}

TEST(LogFilter, NoColorTable) {
  EXPECT_TRUE(colour_from_env_value(std::nullopt));
  EXPECT_TRUE(colour_from_env_value(std::string("")));
  EXPECT_FALSE(colour_from_env_value(std::string("1")));
  // Colour goes off for "0" just as for "1", so the value is not read as a boolean.
  EXPECT_FALSE(colour_from_env_value(std::string("0")));
}

}  // namespace
}  // namespace quorvelle::lib::log
