// Minisign signatures made by the minisign tool, checked with libsodium.
#include "update/minisign.hpp"
#include "update_support.hpp"

#include <gtest/gtest.h>

namespace quorvelle::testing {
namespace {

using update::parse_public_key;
using update::verify_signature;

// The lines of a signature file given as base64, and back.
std::vector<std::string> sig_lines(const std::string& b64) {
  // The decode result is dereferenced unchecked, so `b64` has to be valid base64.
  auto text = *lib::base64_decode(b64);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    // Without a further newline `nl` is npos, substr cuts the oversized count at the end of the
    // text, and `start` moves to the size to stop the loop. A closing newline adds no empty line:
    // "a\nb\n" gives two lines.
    auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  return lines;
}
// Puts a newline after the last line too, so a text ending in one newline survives sig_lines and
// back unchanged, apart from the line a test edits.
std::string sig_of(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return lib::base64_encode(text);
}

TEST(Minisign, PrehashedAndLegacySignaturesVerify) {
  MinisignKeys keys;
  auto key = parse_public_key(keys.configured_pubkey());
  ASSERT_TRUE(key) << key.error().message;
  const std::string data = "#!/bin/sh\necho quorvelle 1.8.0\n";

  auto prehashed = keys.sign(data);
  // The second line is base64 inside the base64 file, hence the second decode; its first two bytes
  // tell the two kinds apart.
  EXPECT_EQ(lib::base64_decode(sig_lines(prehashed)[1])->substr(0, 2), "ED");
  auto legacy = keys.sign(data, /*legacy=*/true);
  EXPECT_EQ(lib::base64_decode(sig_lines(legacy)[1])->substr(0, 2), "Ed");
  for (const auto& sig : {prehashed, legacy}) {
    auto ok = verify_signature(data, sig, *key);
    EXPECT_TRUE(ok) << ok.error().message;
    // One changed byte of the data fails either kind.
    auto changed = data;
    // Flipping the lowest bit keeps the length and gives a different byte: index 3 is the 'b' of
    // "/bin", which becomes 'c'.
    changed[3] ^= 1;
    auto bad = verify_signature(changed, sig, *key);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "The signature verification failed");
  }
}

TEST(Minisign, AnotherKeysSignatureNamesTheDifferentKey) {
  // Both signatures below cover the very data that is checked, so the key is all that does not
  // match.
  MinisignKeys ours, theirs;
  auto key = parse_public_key(ours.configured_pubkey());
  ASSERT_TRUE(key);
  for (bool legacy : {false, true}) {
    auto r = verify_signature("data", theirs.sign("data", legacy), *key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "The signature was created with a different key than the one provided");
  }
}

TEST(Minisign, TheTrustedCommentIsSignedToo) {
  MinisignKeys keys;
  auto key = parse_public_key(keys.configured_pubkey());
  ASSERT_TRUE(key);
  auto sig = keys.sign("data", false, "timestamp:1 file:q");
  auto lines = sig_lines(sig);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "trusted comment: timestamp:1 file:q");
  EXPECT_TRUE(verify_signature("data", sig, *key));

  // Only one digit of the comment changes; the data and both signature lines stay as the tool
  // wrote them.
  lines[2] = "trusted comment: timestamp:2 file:q";
  auto r = verify_signature("data", sig_of(lines), *key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The signature verification failed");

  // The untrusted comment is not signed.
  lines = sig_lines(sig);
  lines[0] = "untrusted comment: anything at all";
  EXPECT_TRUE(verify_signature("data", sig_of(lines), *key));
}

TEST(Minisign, MalformedSignaturesAreRefusedWithTheirReason) {
  MinisignKeys keys;
  auto key = parse_public_key(keys.configured_pubkey());
  ASSERT_TRUE(key);
  auto good = sig_lines(keys.sign("data"));
  // Works on a copy, so `good` stays intact and each row built with it has one wrong line.
  auto with = [&](std::size_t i, std::string line) {
    auto l = good;
    l[i] = std::move(line);
    return sig_of(l);
  };
  const std::string prefix = "The signature is not a minisign signature: ";
  // These are 74 bytes: 2 of algorithm, 8 of key id, 64 of signature. So 73 is one short, while
  // "Xx" over the first two keeps the length right and leaves only the algorithm to refuse.
  auto sig_bytes = *lib::base64_decode(good[1]);
  struct Row {
    std::string signature;
    std::string error;
  };
  const Row rows[] = {
      {"%%%", prefix + "it is not base64"},
      {lib::base64_encode("untrusted comment: x\n"), prefix + "it has fewer than four lines"},
      {with(0, "comment: x"), prefix + "the first line is not an untrusted comment"},
      {with(2, "comment: x"), prefix + "the third line is not a trusted comment"},
      {with(1, lib::base64_encode(sig_bytes.substr(0, 73))), prefix + "the signature line is malformed"},
      {with(3, lib::base64_encode(std::string(63, 'x'))), prefix + "the trusted comment's signature is malformed"},
      {with(1, lib::base64_encode("Xx" + sig_bytes.substr(2))), prefix + "the signature algorithm is not Ed25519"},
  };
  for (const auto& row : rows) {
    auto r = verify_signature("data", row.signature, *key);
    ASSERT_FALSE(r) << row.error;
    EXPECT_EQ(r.error().message, row.error);
  }
}

TEST(Minisign, PublicKeyFromTheConfiguration) {
  MinisignKeys keys;
  auto key = parse_public_key(keys.configured_pubkey());
  ASSERT_TRUE(key);
  // The second line of the file: "Ed", the key id, the key.
  auto text = *lib::base64_decode(keys.configured_pubkey());
  // 56 base64 characters without padding are 42 bytes, 2 + 8 + 32, which gives the offsets 2 and
  // 10 below.
  auto raw = *lib::base64_decode(text.substr(text.find('\n') + 1, 56));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key->key_id.data()), 8), raw.substr(2, 8));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key->key.data()), 32), raw.substr(10, 32));
  EXPECT_EQ(parse_public_key("").error().message, "The updater public key holds no key");
  EXPECT_EQ(parse_public_key("@@").error().message, "The updater public key is not base64");
  // This key line is base64, but four characters hold at most 3 bytes, far from the 42 of a key.
  EXPECT_EQ(parse_public_key(lib::base64_encode("untrusted comment: k\nRWQ=\n")).error().message,
            "The updater public key is not a minisign Ed25519 public key");
}

}  // namespace
}  // namespace quorvelle::testing
