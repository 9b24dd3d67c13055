/*
 * Reads a minisign public key and checks signature files against it with libsodium. Both inputs
 * are base64 around a small text file whose key and signature lines are base64 again, so each is
 * decoded twice. verify_signature settles the format first, then the key id, then the signature of
 * the data, and last the signature over the trusted comment; success needs all of them.
 */
#include "update/minisign.hpp"

#include "lib/base64.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace quorvelle::update {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The closing space belongs to the prefix, so it is not part of the signed comment.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// "a\n\nb\n" gives "a", "" and "b": empty lines keep their place, and a final newline adds none.
// The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool sodium_ready() {
  // Runs once, on first use. sodium_init answers 1 when the library was already started, so only a
  // negative value is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

lib::Error invalid_signature(std::string_view what) {
  return lib::Error{"The signature is not a minisign signature: " + std::string(what)};
}

}  // namespace

lib::Result<MinisignPublicKey> parse_public_key(std::string_view configured) {
  auto text = lib::base64_decode(trim(configured));
  if (!text) return lib::Error{"The updater public key is not base64"};
  for (auto raw : lines_of(*text)) {
    auto line = trim(raw);
    // The first line that is neither blank nor an untrusted comment must be the key; what follows
    // it is not read.
    if (line.empty() || line.starts_with(kUntrustedPrefix)) continue;
    auto key = lib::base64_decode(line);
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets 2
    // and 10 below.
    if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0) {
      return lib::Error{"The updater public key is not a minisign Ed25519 public key"};
    }
    MinisignPublicKey k;
    std::memcpy(k.key_id.data(), key->data() + 2, 8);
    std::memcpy(k.key.data(), key->data() + 10, 32);
    return k;
  }
  return lib::Error{"The updater public key holds no key"};
}

lib::Status verify_signature(std::string_view data, std::string_view signature, const MinisignPublicKey& key) {
  if (!sodium_ready()) return lib::Error{"The signature cannot be checked: libsodium did not start"};
  auto text = lib::base64_decode(trim(signature));
  if (!text) return invalid_signature("it is not base64");
  auto lines = lines_of(*text);
  // The order is fixed: untrusted comment, signature, trusted comment, global signature. Further
  // lines are ignored.
  if (lines.size() < 4) return invalid_signature("it has fewer than four lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) return invalid_signature("the first line is not an untrusted comment");
  if (!lines[2].starts_with(kTrustedPrefix)) return invalid_signature("the third line is not a trusted comment");
  auto sig = lib::base64_decode(trim(lines[1]));
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES) return invalid_signature("the signature line is malformed");
  auto global = lib::base64_decode(trim(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES)
    return invalid_signature("the trusted comment's signature is malformed");

  std::string_view algorithm(sig->data(), 2);
  // The two marks differ only in case: "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the
  // data itself.
  bool prehashed = algorithm == "ED";
  if (!prehashed && algorithm != "Ed") return invalid_signature("the signature algorithm is not Ed25519");
  // The id only tells which key was meant, and gives a clearer error than a failed check; the
  // proof is the verification below.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), key.key_id.size()) != 0)
    return lib::Error{std::string(kDifferentKeyText)};

  // Skips the algorithm and the key id; 64 signature bytes remain.
  const auto* signature_bytes = bytes(*sig) + 10;
  int verified = 0;
  if (prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, bytes(data), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature_bytes, hash, sizeof hash, key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature_bytes, bytes(data), data.size(), key.key.data());
  }
  if (verified != 0) return lib::Error{std::string(kSignatureFailedText)};

  // The trusted comment is signed together with the signature it follows.
  std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  // The signed message is the 64 raw signature bytes followed by the comment without its prefix,
  // so a comment taken from another signature does not verify.
  std::string signed_comment(reinterpret_cast<const char*>(signature_bytes), crypto_sign_BYTES);
  signed_comment.append(comment);
  if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(), key.key.data()) != 0) {
    return lib::Error{std::string(kSignatureFailedText)};
  }
  return {};
}

}  // namespace quorvelle::update
