/*
 * Serves front-end files from compressed tables in memory. serve_asset normalises the request path
 * into a key, tries that key and its fallbacks against an AssetSet, decompresses the match and,
 * for HTML, builds the policy header with the page's script hashes. Lookups hash the key with
 * SipHash and use a displacement table to pick one slot, whose stored path is then compared. The
 * hash and slot arithmetic must agree bit for bit with whatever filled the tables, or existing
 * assets will not be found.
 */
#include "shell/assets.hpp"

#include "lib/log.hpp"

#include <brotli/decode.h>

#include <cctype>
#include <cstring>

namespace quorvelle::shell {
namespace {

constexpr std::string_view kAssetsLog = "quorvelle_lib::shell::assets";

// `b` must stay between 1 and 63, since a shift by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  // One SipHash round. Each step uses values updated by the step before, so neither the order nor
  // the rotation counts can change without changing every slot.
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

std::optional<std::string> brotli_decompress(std::span<const unsigned char> data) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  const std::uint8_t* next_in = data.data();
  std::size_t avail_in = data.size();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    // With no output buffer offered, the decoder keeps its output internally and hands it over
    // through BrotliDecoderTakeOutput. The chunk belongs to the decoder and is valid only until
    // the next call on it, so it is appended at once.
    std::size_t avail_out = 0;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, nullptr, nullptr);
    std::size_t size = 0;
    const std::uint8_t* chunk = BrotliDecoderTakeOutput(st, &size);
    if (size > 0) out.append(reinterpret_cast<const char*>(chunk), size);
    while (BrotliDecoderHasMoreOutput(st)) {
      chunk = BrotliDecoderTakeOutput(st, &size);
      out.append(reinterpret_cast<const char*>(chunk), size);
    }
  }
  BrotliDecoderDestroyInstance(st);
  // A truncated stream leaves the loop with a request for more input and is rejected here, as
  // corrupt data is. Partial output is never returned.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// Bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  auto cont = [&](std::size_t k) { return k < in.size() && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80; };
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes, match no case and keep length
    // 0, which marks them invalid.
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    bool ok = len > 0;
    for (std::size_t k = 1; ok && k < len; ++k) ok = cont(i + k);
    if (ok && len == 3) {
      auto c1 = static_cast<unsigned char>(in[i + 1]);
      // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
      // encode a surrogate.
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) ok = false;
    }
    if (ok && len == 4) {
      auto c1 = static_cast<unsigned char>(in[i + 1]);
      // After F0 a second byte below 90 is overlong, and after F4 one above 8F would exceed
      // U+10FFFF.
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) ok = false;
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skip the maximal invalid prefix: the lead byte and its continuation bytes.
      ++i;
      while (len > 1 && cont(i) && --len > 1) ++i;
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // An escape needs two characters after the percent sign. A cut-off "%4" or a malformed "%zz"
    // is copied literally. Decoding happens once, so "%2541" becomes "%41" and not "A".
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  // Checked only after all escapes are decoded, because one UTF-8 character may be spread over
  // several of them.
  return sanitize_utf8(out);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> siphash13_128(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  SipState s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
             0x7465646279746573ULL ^ k1};
  // Selects the 128-bit variant, together with the 0xee and 0xdd in the finalisation below.
  s.v1 ^= 0xee;
  const std::size_t len = bytes.size();
  const std::size_t full = len - (len % 8);
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    // Assembles the word in little-endian order whatever the host's byte order, by starting from
    // the highest byte.
    for (int j = 7; j >= 0; --j) m = (m << 8) | static_cast<unsigned char>(bytes[i + j]);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The last block holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes below
  // it. For 10 bytes, full is 8, the two leftovers go to bits 0 and 8, and 10 goes to bit 56. It
  // is mixed in even when nothing is left over.
  std::uint64_t b = static_cast<std::uint64_t>(len & 0xff) << 56;
  for (std::size_t j = full; j < len; ++j) b |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[j])) << (8 * (j - full));
  s.v3 ^= b;
  s.round();
  s.v0 ^= b;
  s.v2 ^= 0xee;
  s.round(); s.round(); s.round();
  std::uint64_t h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  // The second half continues from the state that produced the first, so the two cannot be
  // computed in the other order.
  s.v1 ^= 0xdd;
  s.round(); s.round(); s.round();
  std::uint64_t h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return {h1, h2};
}

// Both the displacements and the entries must be non-empty, since each size is used as a divisor.
// Every key gets a slot, even one the table does not hold, so the caller has to compare the stored
// key.
std::size_t phf_slot(std::string_view key, std::uint64_t hash_key, std::span<const Displacement> displacements,
                     std::size_t entries) {
  auto [h1, h2] = siphash13_128(key, 0, hash_key);
  auto g = static_cast<std::uint32_t>(h1 >> 32);
  auto f1 = static_cast<std::uint32_t>(h1);
  auto f2 = static_cast<std::uint32_t>(h2);
  const Displacement& d = displacements[g % displacements.size()];
  // With d1 = 2, d2 = 3, f1 = 5 and f2 = 7 the sum is 3 + 10 + 7 = 20, which is slot 4 in a table
  // of 8. Wider arithmetic would give other slots once the sum passes 2^32.
  std::uint32_t slot = d.d2 + f1 * d.d1 + f2;  // modulo 2^32
  return slot % entries;
}

// Keeps views only; the tables behind the spans must outlive the set. The asset table and the
// inline-script table each have their own hash key and displacements.
AssetSet::AssetSet(std::uint64_t key, std::span<const AssetEntry> entries, std::span<const Displacement> displacements,
                   std::span<const std::string_view> script_hashes, std::uint64_t inline_key,
                   std::span<const InlineEntry> inline_entries, std::span<const Displacement> inline_displacements)
    : key_(key),
      entries_(entries),
      displacements_(displacements),
      script_hashes_(script_hashes),
      inline_key_(inline_key),
      inline_entries_(inline_entries),
      inline_displacements_(inline_displacements) {}

const AssetEntry* AssetSet::find(std::string_view key) const {
  if (entries_.empty() || displacements_.empty()) return nullptr;
  const AssetEntry& e = entries_[phf_slot(key, key_, displacements_, entries_.size())];
  return e.path == key ? &e : nullptr;
}

std::optional<std::string> AssetSet::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (e == nullptr) return std::nullopt;
  // Also empty when the stored stream does not decompress, so contains() being true does not
  // guarantee a body.
  return brotli_decompress(e->data);
}

std::vector<std::string> AssetSet::script_hashes(std::string_view page) const {
  std::vector<std::string> out(script_hashes_.begin(), script_hashes_.end());
  if (!inline_entries_.empty() && !inline_displacements_.empty()) {
    const InlineEntry& e = inline_entries_[phf_slot(page, inline_key_, inline_displacements_, inline_entries_.size())];
    // A page without an entry lands on another page's slot or an unused match, so its path is
    // compared before any hashes are added.
    if (e.path == page) out.insert(out.end(), e.hashes.begin(), e.hashes.end());
  }
  return out;
}

std::string csp_header(const ContentSecurityPolicy& policy, const std::vector<std::string>& script_hashes) {
  std::string out;
  bool had_script_src = false;
  for (const auto& [directive, sources] : policy) {
    if (!out.empty()) out += "; ";
    out += directive;
    std::string value = sources;
    if (directive == "script-src") {
      had_script_src = true;
      for (const auto& h : script_hashes) {
        if (!value.empty()) value += ' ';
        value += h;
      }
    }
    // A directive with no sources is written as its bare name, without a trailing space.
    if (!value.empty()) out += ' ' + value;
  }
  // A policy without script-src gains one when there are hashes: "default-src 'self'" with one
  // hash h becomes "default-src 'self'; script-src h".
  if (!had_script_src && !script_hashes.empty()) {
    if (!out.empty()) out += "; ";
    out += "script-src";
    for (const auto& h : script_hashes) out += ' ' + h;
  }
  return out;
}

std::string content_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},          {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},     {".css", "text/css"},          {".json", "application/json"},
      {".svg", "image/svg+xml"},       {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},         {".gif", "image/gif"},         {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
      {".ttf", "font/ttf"},            {".otf", "font/otf"},          {".wasm", "application/wasm"},
      {".txt", "text/plain"},          {".map", "application/json"},  {".webmanifest", "application/manifest+json"},
  };
  // Lower-cased so that "LOGO.PNG" matches ".png". The leading dot in each entry keeps ".js" from
  // matching a name ending in ".mjs", so the table's order does not matter.
  std::string lower(path);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [ext, type] : kTypes) {
    if (ends_with(lower, ext)) return std::string(type);
  }
  return "application/octet-stream";
}

std::string asset_key_for(std::string_view request_path) {
  std::string_view p = request_path;
  // Cut before decoding, so an escaped "%3F" stays part of the name instead of starting a query.
  if (auto cut = p.find_first_of("?#"); cut != std::string_view::npos) p = p.substr(0, cut);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string decoded = percent_decode(p);
  if (decoded.empty()) decoded = "index.html";
  else if (decoded.front() == '/') decoded.erase(0, 1);
  std::string key;
  std::size_t start = 0;
  // For "/a//b%2Fc/?x" the decoded text is "a//b/c" by now and the key becomes "/a/b/c": an
  // escaped slash separates components too. "." and ".." get no special meaning and stay as
  // ordinary components.
  while (start <= decoded.size()) {
    std::size_t end = decoded.find_first_of("/\\", start);
    if (end == std::string::npos) end = decoded.size();
    if (end > start) {
      key += '/';
      key.append(decoded, start, end - start);
    }
    start = end + 1;
  }
  return key;
}

ServeResult serve_asset(const AssetSet& assets, const ContentSecurityPolicy& policy, std::string_view request_path) {
  std::string key = asset_key_for(request_path);
  // The last candidate gives unknown paths the start page, so "/settings" can be handled by the
  // front end's own routing. A missing image or script receives that HTML page as well.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    const std::string& name = candidates[i];
    if (!assets.contains(name)) {
      if (i + 1 < std::size(candidates)) {
        lib::log::debug(kAssetsLog, "Asset `{}` not found; fallback to {}", name, candidates[i + 1]);
      }
      continue;
    }
    auto body = assets.get(name);
    // A listed asset that fails to decompress ends the request; later candidates are not tried.
    if (!body) return {std::nullopt, "asset not found: " + name};
    AssetResponse r;
    r.key = name;
    r.body = std::move(*body);
    r.content_type = content_type_for(name);
    // Uses the matched name, not the requested one, so a path that fell back to the start page
    // gets the start page's inline-script hashes.
    if (ends_with(name, ".html")) r.csp = csp_header(policy, assets.script_hashes(name));
    return {std::move(r), {}};
  }
  return {std::nullopt, "asset not found: " + key};
}

}  // namespace quorvelle::shell
