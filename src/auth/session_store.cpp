#include "auth/session_store.hpp"

namespace quorvelle::auth {
namespace {

// Stand-in until the credential-store layer is in: every call fails, never a
// plaintext fallback.
class NoCredentialStore : public SessionStore {
 public:
  Read get(std::string_view) override { return {std::nullopt, kError}; }
  std::optional<std::string> set(std::string_view, std::string_view) override { return kError; }
  Removal remove(std::string_view) override { return {false, kError}; }

 private:
  static constexpr const char* kError = "Error: Couldn't access platform secure storage: not available";
};

}  // namespace

std::shared_ptr<SessionStore> system_session_store() { return std::make_shared<NoCredentialStore>(); }

}  // namespace quorvelle::auth
