// The event loop without a window: serves the runtime until SIGINT or SIGTERM.
#include "lib/log.hpp"
#include "lib/startup.hpp"

#include <csignal>

namespace quorvelle::lib {

int run_event_loop(std::shared_ptr<AppContext> app) {
  asio::io_context loop;
  asio::signal_set signals(loop, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { loop.stop(); });
  log::info("quorvelle_lib", "running without a window; stop with Ctrl+C");
  loop.run();
  app->runtime().shutdown();
  return 0;
}

}  // namespace quorvelle::lib
