// Runs one command through the real registry and dispatcher without a window
// and prints the reply: qv-invoke <command> ['<json args>'] [window].
// A rejection is printed to standard error with exit code 1.
#include "app/startup.hpp"
#include "lib/json.hpp"
#include "lib/log.hpp"
#include "platform/keyring_changes.hpp"
#include "pty/shell_path.hpp"

#include <chrono>
#include <cstdlib>

#include <cstdio>
#include <future>
#include <iostream>

namespace {

using namespace quorvelle;

struct Reply {
  bool ok;
  std::string text;
};

class PromiseResponder : public lib::Responder {
 public:
  void resolve(lib::json::value v) override { promise.set_value({true, lib::write_json(v)}); }
  void reject(std::string text) override { promise.set_value({false, std::move(text)}); }
  std::promise<Reply> promise;
};

class PrintEvents : public lib::EventSink {
 public:
  void emit(std::string_view window, std::string_view event, lib::json::value payload) override {
    std::cerr << "event " << (window.empty() ? "*" : std::string(window)) << " " << event << " "
              << lib::write_json(payload) << "\n";
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: qv-invoke <command> ['<json args>'] [window]\n";
    return 2;
  }
  lib::log::install_from_environment();
  // QV_INVOKE_SHELL_PATH_LIMIT=<seconds>: the limit of the asking of the
  // user's shell for its PATH, in place of the program's, so that a test's
  // start-up files take the time they need on a loaded machine.
  if (const char* limit = std::getenv("QV_INVOKE_SHELL_PATH_LIMIT")) {
    pty::set_shell_path_limit(std::chrono::seconds(std::atoi(limit)));
  }
  lib::json::object args;
  if (argc >= 3) {
    bool ok = false;
    auto v = lib::parse_json(argv[2], ok);
    if (!ok || !v.is_object()) {
      std::cerr << "qv-invoke: arguments must be a JSON object\n";
      return 2;
    }
    args = v.get_object();
  }
  auto app = app::build_app_context(std::make_shared<PrintEvents>());
  auto responder = std::make_shared<PromiseResponder>();
  auto reply = responder->promise.get_future();
  app->invoke(lib::CommandCall{argv[1], std::move(args), argc >= 4 ? argv[3] : "main", responder});
  Reply r = reply.get();
  if (!r.ok) {
    app->runtime().shutdown();
    std::cerr << r.text << "\n";
    return 1;
  }
  std::cout << r.text << std::endl;
  // QV_INVOKE_SETTLE=<seconds>: the program stays, as a running instance
  // does, until the keyring has answered every change it asked for (at most
  // that long), then prints "settled".
  if (const char* settle = std::getenv("QV_INVOKE_SETTLE")) {
    auto left = platform::keyring_changes_wait(std::chrono::seconds(std::atoi(settle)));
    std::cout << (left.empty() ? "settled" : "unsettled") << std::endl;
  }
  app->runtime().shutdown();
  return 0;
}
