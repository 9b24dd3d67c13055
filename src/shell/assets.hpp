// The embedded front end: brotli-compressed assets behind a perfect-hash
// table, the hashes of the script assets, and how a request URL is served
// from them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::shell {

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

struct AssetEntry {
  std::string_view path;                 // "/assets/index-abc.js"
  std::span<const unsigned char> data;   // one complete brotli stream
};

struct InlineEntry {
  std::string_view path;                       // an HTML page
  std::span<const std::string_view> hashes;    // its inline scripts
};

// SipHash-1-3 with 128-bit output: {first half, second half}.
std::pair<std::uint64_t, std::uint64_t> siphash13_128(std::string_view bytes, std::uint64_t k0, std::uint64_t k1);

// The slot a key falls on in a table of `entries` slots.
std::size_t phf_slot(std::string_view key, std::uint64_t hash_key, std::span<const Displacement> displacements,
                     std::size_t entries);

class AssetSet {
 public:
  AssetSet(std::uint64_t key, std::span<const AssetEntry> entries, std::span<const Displacement> displacements,
           std::span<const std::string_view> script_hashes, std::uint64_t inline_key,
           std::span<const InlineEntry> inline_entries, std::span<const Displacement> inline_displacements);

  // Exact, case-sensitive lookup.
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The asset decompressed in full, or nothing when the key is absent.
  std::optional<std::string> get(std::string_view key) const;
  // Every (path, compressed data) pair.
  std::span<const AssetEntry> entries() const { return entries_; }
  // The script asset hashes followed by the inline-script hashes of `page`.
  std::vector<std::string> script_hashes(std::string_view page) const;

 private:
  const AssetEntry* find(std::string_view key) const;

  std::uint64_t key_;
  std::span<const AssetEntry> entries_;
  std::span<const Displacement> displacements_;
  std::span<const std::string_view> script_hashes_;
  std::uint64_t inline_key_;
  std::span<const InlineEntry> inline_entries_;
  std::span<const Displacement> inline_displacements_;
};

// The front end built into the program.
const AssetSet& embedded_assets();

// The content security policy: directive name to its source list.
using ContentSecurityPolicy = std::map<std::string, std::string>;

// The header text: "directive sources" joined by "; ", with `script_hashes`
// appended to script-src.
std::string csp_header(const ContentSecurityPolicy& policy, const std::vector<std::string>& script_hashes);

// The content type for a file name, by its extension.
std::string content_type_for(std::string_view path);

// The asset key for a request path (the URL after the origin, query and
// fragment included): cut at "?" or "#", one trailing "/" removed,
// percent-decoded, empty means "index.html", components split at "/" and
// "\" with empty ones dropped.
std::string asset_key_for(std::string_view request_path);

struct AssetResponse {
  std::string key;                  // the asset served
  std::string body;                 // decompressed
  std::string content_type;
  std::optional<std::string> csp;   // for HTML pages
};

// Serves a request path: the key, then key + ".html", key + "/index.html",
// then "/index.html". Fails with "asset not found: <path>" only when the
// start page itself is missing.
struct ServeResult {
  std::optional<AssetResponse> response;
  std::string error;
};
ServeResult serve_asset(const AssetSet& assets, const ContentSecurityPolicy& policy, std::string_view request_path);

}  // namespace quorvelle::shell
