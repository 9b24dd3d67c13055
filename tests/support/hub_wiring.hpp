// Test MCP wiring that registers every user terminal created with an
// identity in the messaging hub (hooked, cli "claude", named by its label or
// id), binds the record to the terminal's session and feeds its
// prompt-marker counter from the terminal's output, as the product's
// per-agent wiring does.
#pragma once

#include "messaging/hub.hpp"
#include "terminal/neighbours.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quorvelle::testing {

class HubRegistrationAdapter : public terminal::HubRegistration {
 public:
  HubRegistrationAdapter(messaging::MessagingHub& hub, messaging::HubRegistration reg)
      : hub_(&hub), reg_(std::move(reg)) {}
  std::shared_ptr<pty::PromptMarkerCount> prompt_markers() const override { return reg_.marker_counter(); }
  void set_session_seq(std::uint64_t seq) override { hub_->bind_session(reg_, seq); }
  void unregister() override {
    std::lock_guard lock(mutex_);
    reg_ = messaging::HubRegistration();
  }

 private:
  messaging::MessagingHub* hub_;
  std::mutex mutex_;  // guards reg_ against two unregisters
  messaging::HubRegistration reg_;
};

class HubWiring : public terminal::McpWiring {
 public:
  explicit HubWiring(messaging::MessagingHub& hub) : hub_(&hub) {}

  lib::Result<terminal::WiringResult> wire(
      lib::AppContext&, const std::optional<std::string>& command,
      const std::optional<terminal::HubRegistrationRequest>& request) override {
    terminal::WiringResult r;
    r.command = command;
    if (request) {
      std::string token = messaging::new_terminal_token();
      auto reg = hub_->register_terminal({request->terminal_id, request->label.value_or(request->terminal_id), "claude",
                                          token, request->workspace_id, /*hooked=*/true});
      r.registration = std::make_shared<HubRegistrationAdapter>(*hub_, std::move(reg));
      r.env = {{"QUORVELLE_TERMINAL_ID", request->terminal_id}};
      std::lock_guard lock(mutex_);
      tokens_[request->terminal_id] = token;
    }
    return r;
  }
  void release_terminal(lib::AppContext&, const std::string& terminal_id) override {
    hub_->remove_terminal(terminal_id);
  }

  std::string token(const std::string& id) {
    std::lock_guard lock(mutex_);
    return tokens_[id];
  }

 private:
  messaging::MessagingHub* hub_;
  std::mutex mutex_;  // guards tokens_
  std::map<std::string, std::string> tokens_;
};

}  // namespace quorvelle::testing
