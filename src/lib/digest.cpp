/*
 * Hashes a byte string in one OpenSSL call and renders the digest as text.
 */
#include "lib/digest.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>

namespace quorvelle::lib {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string out;
  // Zero padding keeps two digits per byte: 10 becomes 0a.
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace quorvelle::lib
