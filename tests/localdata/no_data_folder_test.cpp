// Every local-data command when the platform names no application data folder.
#include "app/commands.hpp"
#include "lib/app.hpp"
#include "app/startup.hpp"
#include "localdata/replies.hpp"
#include "support/keychain_support.hpp"

#include <gtest/gtest.h>

#include <future>

namespace quorvelle::localdata {
namespace {

using lib::json::array;
using lib::json::object;
using lib::json::value;
using test::fail;

// Asks the registered commands, one at a time, for their answer in an app context built with no
// data folder, and compares it with the exact reply expected. The responder turns a command's
// answer into a future, and a rejection arrives there as a plain string, which no case expects, so
// it fails the comparison.
class PromiseResponder : public lib::Responder {
 public:
  void resolve(value v) override { promise.set_value(std::move(v)); }
  void reject(std::string text) override { promise.set_value(value(text)); }
  std::promise<value> promise;
};

TEST(NoDataFolder, CommandsAnswerInTheirOwnShape) {
  testing::use_test_keychain();
  auto app = std::make_shared<lib::AppContext>(std::make_shared<lib::Runtime>(2, 4), nullptr, std::nullopt);
  app::register_shared_state(*app);
  app::register_commands(app->commands());
  auto invoke = [&](const std::string& name, object args) {
    auto r = std::make_shared<PromiseResponder>();
    // A command must answer exactly once: without an answer the get below blocks for good, and a
    // second one makes set_value throw. The responder held here keeps the promise alive until
    // then.
    auto f = r->promise.get_future();
    app->invoke(lib::CommandCall{name, std::move(args), "main", r});
    return f.get();
  };
  const value unavailable = fail("App data directory unavailable");
  struct Case {
    const char* command;
    object args;
    value reply;
  };
  // The answer to a missing folder differs by command: most report the error, while file_exists
  // still succeeds with false, storage_load gives null, and storage_list and secrets_list give
  // empty arrays.
  const Case cases[] = {
      {"file_read", {{"filePath", "/tmp/x"}}, unavailable},
      {"file_write", {{"filePath", "/tmp/x"}, {"content", "x"}}, unavailable},
      {"file_list", {{"dirPath", "/tmp"}}, unavailable},
      {"file_stat", {{"filePath", "/tmp"}}, unavailable},
      {"file_exists", {{"filePath", "/tmp"}}, object{{"success", true}, {"exists", false}}},
      {"file_mkdir", {{"dirPath", "/tmp/x"}}, unavailable},
      {"file_delete", {{"filePath", "/tmp/x"}}, unavailable},
      {"file_rename", {{"oldPath", "/tmp/x"}, {"newPath", "/tmp/y"}}, unavailable},
      {"storage_save", {{"key", "k"}, {"data", 1}}, unavailable},
      {"storage_load", {{"key", "k"}}, nullptr},
      {"storage_list", {}, array()},
      {"storage_delete", {{"key", "k"}}, unavailable},
      {"secrets_save", {{"key", "k"}, {"value", "v"}}, unavailable},
      {"secrets_delete", {{"key", "k"}}, object{{"success", false}}},
      {"secrets_list", {}, array()},
      {"account_save", {{"account", object{{"email", "a@b"}, {"name", "N"}}}}, unavailable},
      {"account_load", {}, object{{"success", false}, {"account", nullptr}}},
      {"account_delete", {}, object{{"success", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(invoke(c.command, c.args), c.reply);
  }
  // Reached only after each case has had its answer, so no reply is still awaited here.
  app->runtime().shutdown();
}

}  // namespace
}  // namespace quorvelle::localdata
