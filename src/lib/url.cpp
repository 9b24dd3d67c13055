// A WHATWG basic URL parser for http, https, ws, wss, ftp and file, without a base URL.
// The states below follow the standard's names; what only matters for a
// base URL, a state override or a non-special scheme is left out.
#include "lib/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

namespace quorvelle::lib {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Requires is_hex(c); 'B' is lowered to 'b' and gives 11.
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

// Gives nothing for file, which has no port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Percent-encode sets.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// Bytes above 0x7E are in the control set that the other sets build on, so every byte of a
// non-ASCII UTF-8 character is encoded.
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// Appends to out and keeps what is there. '%' is in none of the sets, so an escape already in the
// input passes through: "%20" stays "%20" and does not become "%2520".
void percent_encode(std::string& out, std::string_view in, bool (*set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : in) {
    if (set(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// One pass only, and a '%' without two hex digits after it is kept as it is: "%2541" gives "%41",
// and "%4" stays "%4".
std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// --- IPv4 ----------------------------------------------------------------

// The IPv4 number parser: nothing on failure. Values beyond 2^32 are clamped
// (they fail the range checks all the same).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Only a bare "0x" gets here empty, and it counts as zero. A lone "0" is too short for either
  // prefix and is read as decimal.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    // Clamping at each digit keeps the product far from 64-bit overflow, and 2^40 is still above
    // the largest limit parse_ipv4 allows, 2^32.
    v = std::min<std::uint64_t>(v * radix + d, std::uint64_t(1) << 40);
  }
  return v;
}

// The loop runs one past the end to push the last part, so there is always at least one part and
// back() is valid even for an empty string. The parts are views into the argument, which must
// outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The room for the last number is 256 to the power of 5 minus the count: 2^32 for one number,
  // 2^24 for two, 256 for four.
  std::uint64_t limit = std::uint64_t(1) << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 255) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
         std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

// --- IPv6 ----------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  // piece is the next slot to fill. compress is the slot after the "::" gap, or -1 when there is
  // none yet.
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reading past the end gives '\0', which is no hex digit, ':' or '.', so the checks below can
  // look ahead freely.
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    // The colon after a piece is consumed further down, so a colon here is the second one of a
    // "::". Only one gap is allowed, since two would leave their lengths open.
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < in.size() && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    // The digits just read as hex were the first decimal of an embedded IPv4 address, so the
    // cursor goes back to read them again. The address fills two pieces, hence at most six before
    // it.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          // A further digit after a leading zero is refused: "0" is fine, "01" is not.
          if (ipv4_piece == -1) ipv4_piece = n;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + n;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimals share one piece: 192.168 becomes 192 * 256 + 168, which is 0xC0A8. piece
        // moves on only after the second and the fourth.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the very end is an error. After "1::" one colon is still left here, and
      // the next round takes it as the gap.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    a[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces read after the gap to the end, last one first. "1::2" is read as a[0] = 1,
    // a[2] = 2 with compress 2 and piece 3, so one swap of a[7] and a[2] gives 1, six zeros, 2.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Starting from a length of 1 and comparing with ">" leaves a lone zero piece written out and
    // keeps the first of two equally long runs.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // Away from the start, the piece before has already written one colon, so a single one
      // completes the "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    std::uint16_t v = a[i];
    // The body runs at least once, so a zero piece outside the gap is written as "0".
    do {
      h.insert(h.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v != 0);
    out += h;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// --- Hosts ---------------------------------------------------------------

bool forbidden_domain_code_point(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|': case '%':
      return true;
    default:
      return c < 0x20 || c == 0x7F;
  }
}

// UTS #46 ToASCII, non-transitional, with CheckBidi and CheckJoiners and
// without CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength. ICU's UTS #46
// is used because IDNA2008 libraries refuse symbols that UTS #46 (and so the
// URL Standard) maps ("\u2603" is "xn--n3h"). An ASCII domain without "xn--"
// labels only needs lower-casing.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered;
  for (char c : domain) lowered.push_back(lower(c));
  bool has_ace = false;
  // Looks at the lowered copy, so "XN--" labels also go through ICU and are checked there.
  for (auto label : split_dots(lowered))
    if (label.starts_with("xn--")) has_ace = true;
  if (ascii && !has_ace) return lowered;

  // Opened once, on the first domain that needs it, and kept for the life of the process. If
  // opening fails, the null stays, and domains that cannot take the short way above are refused.
  static UIDNA* const idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &err);
    return U_SUCCESS(err) ? p : nullptr;
  }();
  if (idna == nullptr || domain.size() > 0x7FFFFFFF) return std::nullopt;
  // The errors of the checks that are off.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() * 4 + 64, '\0');
  // When the first guess at the size is too small, ICU reports the length it needs, and the second
  // round runs with a buffer of that size.
  for (int round = 0; round < 2; ++round) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> parse_host(std::string_view input) {
  // Brackets mean IPv6, which is parsed without percent-decoding. A lone "[" fails the closing
  // check, so the substr below always has both brackets to strip.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::nullopt;
    return serialize_ipv6(*a);
  }
  // Decoding comes first so that ToASCII sees the real characters: "%C3%BC" reaches it as the two
  // UTF-8 bytes of one letter.
  std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  // The mapping can drop characters, so a non-empty input such as a lone soft hyphen can end up
  // empty.
  if (!ascii || ascii->empty()) return std::nullopt;
  for (unsigned char c : *ascii)
    if (forbidden_domain_code_point(c)) return std::nullopt;
  // Checked on the mapped ASCII form, and there is no way back to a domain: "a.1" ends in a
  // number, fails as IPv4 and so fails as a host.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// --- Paths ---------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// The escaped spellings count in either case, so "%2E%2e" also climbs one level.
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l;
  for (char c : s) l.push_back(lower(c));
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}
// The input may use '|' for the colon; the path only ever stores the ':' form, which is what
// shorten_path tests for.
bool is_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool is_normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

// Holds the input, the cursor p and the result for one parse. When a method returns false, url may
// be partly filled and must not be used.
struct Parser {
  std::string in;
  std::size_t p = 0;
  Url url;
  std::vector<std::string> path;

  char c(std::size_t at) const { return at < in.size() ? in[at] : '\0'; }
  // Tells the real end from a '\0' byte in the input, which c() cannot do.
  bool eof(std::size_t at) const { return at >= in.size(); }
  // A backslash counts as a slash for every scheme accepted here.
  static bool slash(char ch) { return ch == '/' || ch == '\\'; }

  void shorten_path() {
    if (url.scheme == "file" && path.size() == 1 && is_normalized_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  // The path state from `p` up to "?", "#" or the end; then query and fragment.
  bool parse_path_and_rest() {
    // Holds the current segment already encoded. '.' and '%' are not encoded in paths, so the dot
    // checks still recognise both ".." and "%2e%2e".
    std::string buffer;
    for (;; ++p) {
      bool end = eof(p) || c(p) == '?' || c(p) == '#';
      if (end || slash(c(p))) {
        bool slashed = !end;
        if (is_double_dot(buffer)) {
          shorten_path();
          // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
          // "/a/b/.." becomes "/a/".
          if (!slashed) path.emplace_back();
        } else if (is_single_dot(buffer) && !slashed) {
          path.emplace_back();
        } else if (!is_single_dot(buffer)) {
          // Only the first segment of a file path can be a drive letter; "C|" is stored as "C:".
          if (url.scheme == "file" && path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
          path.push_back(buffer);
        }
        buffer.clear();
        if (end) break;
      } else {
        percent_encode(buffer, std::string_view(&in[p], 1), in_path_set);
      }
    }
    if (c(p) == '?') {
      std::size_t q = p + 1;
      std::size_t hash = in.find('#', q);
      std::string_view raw = std::string_view(in).substr(q, hash == std::string::npos ? std::string::npos : hash - q);
      // Set even when nothing follows the "?", so an empty query stays distinct from none and
      // href() writes the "?" back. The fragment works the same way.
      url.query.emplace();
      percent_encode(*url.query, raw, in_special_query_set);
      p = hash == std::string::npos ? in.size() : hash;
    }
    if (c(p) == '#') {
      url.fragment.emplace();
      percent_encode(*url.fragment, std::string_view(in).substr(p + 1), in_fragment_set);
    }
    url.path.clear();
    for (const auto& seg : path) url.path += "/" + seg;
    if (url.path.empty()) url.path = "/";
    return true;
  }

  bool parse_authority() {
    // The authority runs to the first "/", "\", "?" or "#".
    std::size_t end = p;
    while (!eof(end) && !slash(c(end)) && c(end) != '?' && c(end) != '#') ++end;
    std::string_view auth = std::string_view(in).substr(p, end - p);
    // The last "@" ends the user information: in "a@b@host" the user name is "a@b", stored as
    // "a%40b".
    auto at = auth.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = auth.substr(0, at);
      // The first colon ends the user name, so later ones belong to the password and are stored as
      // "%3A".
      auto colon = userinfo.find(':');
      percent_encode(url.username, userinfo.substr(0, colon), in_userinfo_set);
      if (colon != std::string_view::npos) percent_encode(url.password, userinfo.substr(colon + 1), in_userinfo_set);
      auth = auth.substr(at + 1);
      if (auth.empty()) return false;
    }
    // Host, then port after a ":" outside brackets.
    std::size_t colon = std::string_view::npos;
    // The colons inside an IPv6 address must not start the port: "[::1]:80" is split at the colon
    // after the bracket.
    bool in_brackets = false;
    for (std::size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '[') in_brackets = true;
      if (auth[i] == ']') in_brackets = false;
      if (auth[i] == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    std::string_view host = auth.substr(0, colon);
    if (host.empty()) return false;
    auto parsed = parse_host(host);
    if (!parsed) return false;
    url.host = *parsed;
    if (colon != std::string_view::npos) {
      std::string_view port = auth.substr(colon + 1);
      if (!std::all_of(port.begin(), port.end(), is_digit)) return false;
      // A colon with no digits after it is accepted and leaves the port unset.
      if (!port.empty()) {
        std::uint64_t v = 0;
        for (char d : port) {
          v = v * 10 + static_cast<unsigned>(d - '0');
          // Testing after each digit keeps v small however long the text is, and leading zeros do
          // no harm: "00080" is 80.
          if (v > 65535) return false;
        }
        if (default_port(url.scheme) != static_cast<std::uint16_t>(v)) url.port = static_cast<std::uint16_t>(v);
      }
    }
    p = end;
    // Path start: a leading slash is the path's own.
    if (slash(c(p))) ++p;
    return parse_path_and_rest();
  }

  bool parse_file() {
    url.host.clear();
    if (slash(c(p)) && slash(c(p + 1))) {
      // File host state.
      std::size_t start = p + 2, end = start;
      while (!eof(end) && !slash(c(end)) && c(end) != '?' && c(end) != '#') ++end;
      std::string_view buffer = std::string_view(in).substr(start, end - start);
      if (is_windows_drive_letter(buffer)) {
        p = start;  // the drive letter is the path's first segment
        return parse_path_and_rest();
      }
      if (!buffer.empty()) {
        auto host = parse_host(buffer);
        if (!host) return false;
        url.host = *host == "localhost" ? std::string() : *host;
      }
      p = end;
      if (slash(c(p))) ++p;
      return parse_path_and_rest();
    }
    // At most one slash is skipped here, so "file:/a" and "file:a" both give the path "/a".
    if (slash(c(p))) ++p;
    return parse_path_and_rest();
  }

  bool parse() {
    // Leading and trailing C0 controls and spaces go; tabs and newlines
    // anywhere are removed.
    std::size_t a = 0, b = in.size();
    while (a < b && static_cast<unsigned char>(in[a]) <= 0x20) ++a;
    while (b > a && static_cast<unsigned char>(in[b - 1]) <= 0x20) --b;
    std::string cleaned;
    for (std::size_t i = a; i < b; ++i)
      if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') cleaned.push_back(in[i]);
    in = std::move(cleaned);

    if (!is_alpha(c(0))) return false;  // no scheme, and no base to resolve against
    std::size_t i = 0;
    while (!eof(i) && (is_alpha(c(i)) || is_digit(c(i)) || c(i) == '+' || c(i) == '-' || c(i) == '.')) ++i;
    if (c(i) != ':') return false;
    for (std::size_t k = 0; k < i; ++k) url.scheme.push_back(lower(in[k]));
    // Compared after lower-casing, so "HTTP:" is accepted, while a scheme such as "mailto:" is
    // refused.
    if (!is_special_scheme(url.scheme)) return false;
    p = i + 1;
    if (url.scheme == "file") return parse_file();
    // Special authority (ignore) slashes.
    while (slash(c(p))) ++p;
    return parse_authority();
  }
};

}  // namespace

// Expects a lower-case scheme, as the parser stores it.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::string Url::href() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Works on its own copy of the input, so the result does not depend on the caller's buffer. Any
// failure gives nothing, never a partly filled Url.
std::optional<Url> parse_url(std::string_view input) {
  Parser parser;
  parser.in = std::string(input);
  if (!parser.parse()) return std::nullopt;
  return std::move(parser.url);
}

}  // namespace quorvelle::lib
