// Starts the local MCP server without a window, the way the program does
// (settings, credential store, mcp_start), on a free loopback port, and
// prints one JSON line {"port": ..., "url": ..., "token": ...}. Runs until its
// standard input closes or it gets SIGINT/SIGTERM. For interop tests and
// benchmarks; point HOME/XDG_* and the credential store at test locations.
// With arguments, each names an agent terminal registered with the messaging
// hub (id and display name alike, one workspace, not hooked); the JSON line
// then also holds "agents": {id: token}.
#include "app/startup.hpp"
#include "lib/json.hpp"
#include "lib/log.hpp"
#include "messaging/hub.hpp"

#include <boost/asio.hpp>

#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <thread>

namespace {

using namespace quorvelle;

struct Reply {
  bool ok;
  lib::json::value value;
  std::string text;
};

class PromiseResponder : public lib::Responder {
 public:
  void resolve(lib::json::value v) override { promise.set_value({true, std::move(v), {}}); }
  void reject(std::string text) override { promise.set_value({false, nullptr, std::move(text)}); }
  std::promise<Reply> promise;
};

Reply invoke(lib::AppContext& app, const std::string& name, lib::json::object args = {}) {
  auto responder = std::make_shared<PromiseResponder>();
  auto reply = responder->promise.get_future();
  app.invoke(lib::CommandCall{name, std::move(args), "main", responder});
  return reply.get();
}

unsigned short free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

}  // namespace

int main(int argc, char** argv) {
  lib::log::install_from_environment();
  auto app = app::build_app_context(nullptr);
  invoke(*app, "config_set", {{"key", "mcp.port"}, {"value", free_port()}});
  auto start = invoke(*app, "mcp_start");
  auto info = invoke(*app, "mcp_connection_info");
  if (!start.ok || !info.ok || !info.value.at("success").as_bool()) {
    std::cerr << "qv-mcp-serve: " << lib::write_json(start.value) << " " << lib::write_json(info.value) << "\n";
    app->runtime().shutdown();
    return 1;
  }
  const auto& o = info.value.as_object();
  std::string url(o.at("url").as_string());
  auto port = std::stoi(url.substr(url.rfind(':') + 1));
  lib::json::object line{{"port", port}, {"url", url}, {"token", o.at("token")}};
  std::vector<messaging::HubRegistration> agents;
  if (argc > 1) {
    auto& hub = app->state().get<messaging::MessagingHub>();
    lib::json::object tokens;
    for (int i = 1; i < argc; ++i) {
      std::string token = messaging::new_terminal_token();
      agents.push_back(hub.register_terminal({argv[i], argv[i], "claude", token, std::string("interop")}));
      tokens[argv[i]] = token;
    }
    line["agents"] = std::move(tokens);
  }
  std::cout << lib::write_json(line) << std::endl;

  // Wait for EOF on stdin or a stop signal.
  boost::asio::io_context loop;
  boost::asio::signal_set signals(loop, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { loop.stop(); });
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    boost::asio::post(loop, [&] { loop.stop(); });
  });
  reader.detach();
  loop.run();
  invoke(*app, "mcp_stop");
  app->runtime().shutdown();
  std::_Exit(0);
}
