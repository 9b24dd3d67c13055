/*
 * Finds out how an agent CLI is installed, where its executable is and which version it reports.
 * The recipe functions read one constant table. Name and version parsing both rest on split_words,
 * which cuts text at Unicode white space and chosen ASCII separators, while resolve_cli_executable
 * walks the search path and accepts a file only if is_executable_file does. Failed lookups come
 * back as an empty value or InstallKind::None, not as an exception raised here.
 */
#include "agents/cli_lookup.hpp"

#include "platform/known_folders.hpp"
#include "pty/shell_path.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>

namespace quorvelle::agents {
namespace {

namespace fs = std::filesystem;

constexpr std::array<AgentCliInstallRecipe, 7> kInstall{{
    {"claude", InstallKind::Npm, "@anthropic-ai/claude-code"},
    {"codex", InstallKind::Npm, "@openai/codex"},
    {"gemini", InstallKind::Npm, "@google/gemini-cli"},
    {"opencode", InstallKind::Npm, "opencode-ai"},
    {"cursor", InstallKind::Guide, "https://cursor.com/docs/cli/installation"},
    {"droid", InstallKind::Guide, "https://docs.factory.ai/cli/getting-started/quickstart"},
    {"copilot", InstallKind::Npm, "@github/copilot"},
}};

// Decodes one UTF-8 character at `i`; invalid bytes decode as themselves
// with length 1 (never white space).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // Checks the bound before reading, so a sequence cut off at the end of the text is treated as
  // invalid instead of being read past.
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if ((c & 0xE0) == 0xC0 && cont(i + 1)) {
    len = 2;
    // The bytes C2 A0 give (2 << 6) | 0x20 = 0xA0, the no-break space, which split_words treats as
    // a separator.
    return static_cast<char32_t>(((c & 0x1F) << 6) | (b(i + 1) & 0x3F));
  }
  if ((c & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
    len = 3;
    return static_cast<char32_t>(((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F));
  }
  if ((c & 0xF8) == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    len = 4;
    return static_cast<char32_t>(((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                                 (b(i + 3) & 0x3F));
  }
  // A byte that fits no pattern advances by one, so the scan always moves on and can pick up again
  // at the next good character.
  len = 1;
  return 0xFFFD;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::span<const AgentCliInstallRecipe> install_table() { return kInstall; }

AgentCliInstallRecipe find_install_recipe(std::string_view key) {
  for (const auto& r : kInstall) {
    if (r.key == key) return r;
  }
  // An unknown key is not an error here; callers test for None.
  return {key, InstallKind::None, {}};
}

std::string_view install_kind_name(InstallKind kind) {
  switch (kind) {
    case InstallKind::Npm: return "npm";
    case InstallKind::Guide: return "guide";
    case InstallKind::None: return "";
  }
  return "";
}

std::vector<std::string_view> split_words(std::string_view text, std::string_view extra) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    char32_t c = decode_at(text, i, len);
    // The c < 0x80 test comes before the narrowing cast, so a wider character cannot be mistaken
    // for an ASCII separator.
    bool sep = is_unicode_space(c) || (c < 0x80 && extra.find(static_cast<char>(c)) != std::string_view::npos);
    if (sep) {
      // Adjacent separators give no empty words: "a, b" with "," yields "a" and "b". The pieces
      // are views into `text`, which must outlive them.
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::string cli_program_name(const swarm::AgentCliDescriptor& cli) {
  auto words = split_words(cli.program);
  if (words.empty()) return std::string(cli.key);
  return std::string(words.front());
}

std::vector<fs::path> user_cli_folders() { return pty::user_cli_folders(); }

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  // stat follows links, so a link to a program passes. Directories often have the execute bit too,
  // hence the regular-file test.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // AT_EACCESS checks with the effective user and group, where the default would use the real
  // ones.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::optional<fs::path> resolve_cli_executable(std::string_view program) {
  if (program.empty()) return std::nullopt;
  // A name with a slash is a path and is tested as given, without a search.
  if (program.find('/') != std::string_view::npos) {
    fs::path p{std::string(program)};
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  std::vector<fs::path> folders;
  if (auto path = pty::cli_search_path()) {
    auto home = platform::home_dir();
    std::string_view rest(*path);
    while (true) {
      auto colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      if (entry == "~" || entry.starts_with("~/")) {
        // "~/bin" drops two characters and joins "bin" to the home folder; a bare "~" drops one
        // and leaves the home folder itself. Without a known home the entry is skipped.
        if (home) folders.push_back(*home / std::string(entry.substr(entry.size() > 1 ? 2 : 1)));
      } else if (!entry.empty() && entry.front() == '/') {
        folders.emplace_back(std::string(entry));
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Folders are tried in path order and the first match wins, as in a shell.
  for (const auto& folder : folders) {
    fs::path candidate = folder / std::string(program);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> parse_cli_version(std::string_view text) {
  for (std::string_view piece : split_words(text, ",()")) {
    while (!piece.empty() && (piece.front() == 'v' || piece.front() == 'V')) piece.remove_prefix(1);
    // Only the part before "-" or "+" must be digits and dots, but the suffix is kept in the
    // result: "v1.2.3-beta.1" is checked as "1.2.3" and returned as "1.2.3-beta.1". A lone "2" has
    // no dot and is passed over.
    std::string_view core = piece.substr(0, piece.find_first_of("-+"));
    bool ok = !core.empty() && core.find('.') != std::string_view::npos && core.front() >= '0' && core.front() <= '9';
    for (char c : core) ok = ok && ((c >= '0' && c <= '9') || c == '.');
    if (!ok) continue;
    while (!piece.empty() && (piece.back() == '.' || piece.back() == ':')) piece.remove_suffix(1);
    return std::string(piece);
  }
  return std::nullopt;
}

}  // namespace quorvelle::agents
