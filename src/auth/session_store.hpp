// The credential-store entries of sign-in. Sign-in reaches the store only
// through a platform::SessionStore, so tests can hand it another store.
// The calls block until the store answers: sign-in runs them on the
// blocking pool.
#pragma once

#include "platform/keyring_changes.hpp"

#include <string_view>

namespace quorvelle::auth {

using SessionStore = platform::SessionStore;

inline constexpr std::string_view kTokenEntry = platform::kKeychainAuthToken;
inline constexpr std::string_view kApiKeyEntry = platform::kKeychainAuthApiKey;
inline constexpr std::string_view kRefreshEntry = platform::kKeychainAuthRefreshToken;
// What the close question and the report after the next start call a change of them.
inline constexpr const char* kSignInLabel = "your sign-in";

}  // namespace quorvelle::auth
