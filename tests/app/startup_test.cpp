/*
 * Checks the shared state that a freshly built TestApp holds: the order in which its types were
 * registered, a few starting values, and the refusal of a second object of a type already present.
 * Each test builds its own TestApp and reaches the container through app.app().state(), so one
 * test's lookups and additions don't carry over to the next.
 */
#include "app/startup.hpp"

#include "auth/auth_runtime.hpp"
#include "brisquel/service.hpp"
#include "chat/chat_registry.hpp"
#include "settings/config_store.hpp"
#include "mcp/mcp_state.hpp"
#include "messaging/hub.hpp"
#include "security/allowed_dirs.hpp"
#include "security/rate_limiter.hpp"
#include "support/test_support.hpp"
#include "swarm/swarm_registry.hpp"
#include "terminal/terminal_registry.hpp"
#include "update/update_state.hpp"
#include "voice/voice_service.hpp"

#include <gtest/gtest.h>

#include <typeindex>

namespace quorvelle::app {
namespace {

using namespace quorvelle::lib;

TEST(Startup, SharedStateIsRegisteredInItsFixedOrder) {
  testing::TestApp app;
  // The vectors are compared by length as well as order, so a type added, dropped or moved at
  // startup fails here until this list is changed to match.
  std::vector<std::type_index> expected = {
      typeid(voice::VoiceService),      typeid(chat::ChatRegistry),       typeid(security::AllowedDirs),
      typeid(security::RateLimiter),    typeid(settings::ConfigStore),              typeid(brisquel::BrisquelService),
      typeid(terminal::TerminalRegistry), typeid(swarm::SwarmRegistry),   typeid(update::UpdateState),
      typeid(mcp::McpState),            typeid(auth::AuthRuntime),        typeid(messaging::MessagingHub)};
  EXPECT_EQ(app.app().state().order(), expected);
}

TEST(Startup, InitialContents) {
  testing::TestApp app;
  auto& voice = app.app().state().get<voice::VoiceService>();
  EXPECT_EQ(voice.state(), "idle");
  auto& limiter = app.app().state().get<security::RateLimiter>();
  EXPECT_EQ(limiter.window(), std::chrono::seconds(60));
  EXPECT_EQ(limiter.max_attempts(), 5u);
  auto& brisquel = app.app().state().get<brisquel::BrisquelService>();
  EXPECT_EQ(brisquel.user_agent(), "Quorvelle/1.7.1");
}

TEST(Startup, RegisteringATypeTwiceIsFatal) {
  testing::TestApp app;
  // ConfigStore is already among the types registered at startup, so this first add in the test is
  // the second one for the container.
  EXPECT_THROW(app.app().state().add(std::make_shared<settings::ConfigStore>()), DuplicateStateError);
}

}  // namespace
}  // namespace quorvelle::app
