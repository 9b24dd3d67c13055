// The credential-store entries of sign-in ("auth:token", "auth:api-key",
// "auth:refresh-token"), behind an interface so sign-in can be given
// another store. Calls block until the store answers: run them on the
// blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::auth {

inline constexpr std::string_view kTokenEntry = "auth:token";
inline constexpr std::string_view kApiKeyEntry = "auth:api-key";
inline constexpr std::string_view kRefreshEntry = "auth:refresh-token";

class SessionStore {
 public:
  virtual ~SessionStore() = default;

  struct Read {
    std::optional<std::string> value;  // nothing: no entry
    std::optional<std::string> error;  // "Error: ..."
  };
  struct Removal {
    bool deleted = false;              // false: there was no entry
    std::optional<std::string> error;  // "Error: ..."
  };

  virtual Read get(std::string_view user) = 0;
  /// The error text ("Error: ...") or nothing.
  virtual std::optional<std::string> set(std::string_view user, std::string_view text) = 0;
  virtual Removal remove(std::string_view user) = 0;
};

/// The operating system's credential store.
std::shared_ptr<SessionStore> system_session_store();

}  // namespace quorvelle::auth
