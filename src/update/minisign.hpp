// Minisign signatures with Ed25519 (libsodium): the public key as the
// application configuration holds it, and the signature file as a release
// manifest carries it. Both "Ed" signatures (of the bytes themselves) and
// prehashed "ED" signatures (of their BLAKE2b-512 hash) are checked, and so is
// the trusted comment's global signature.
#pragma once

#include "lib/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvelle::update {

inline constexpr std::string_view kSignatureFailedText = "The signature verification failed";
inline constexpr std::string_view kDifferentKeyText =
    "The signature was created with a different key than the one provided";

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The public key from the configured text: standard base64 of a minisign
// public-key file (an untrusted-comment line, then the base64 of "Ed", the
// 8-byte key id and the 32-byte key).
lib::Result<MinisignPublicKey> parse_public_key(std::string_view configured);

// Whether `signature` (standard base64 of a minisign signature file) is a
// valid signature of `data` by `key`: the key id must match, the signature
// must verify, and so must the global signature of the trusted comment.
lib::Status verify_signature(std::string_view data, std::string_view signature, const MinisignPublicKey& key);

}  // namespace quorvelle::update
