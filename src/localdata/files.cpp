/*
 * Reads files up to a size limit and lists folders, giving results that to_json turns into command
 * replies. read_text_file and list_directory resolve the path through FileAccess, open it with
 * open_beneath and then work on the open descriptor, not on the path again. A link refused at
 * opening gets the same text as a path that does not resolve. Names, paths and text pass through
 * utf8_lossy unless already valid, so the replies carry valid UTF-8.
 */
#include "localdata/files.hpp"

#include "lib/runtime.hpp"
#include "lib/utf8.hpp"
#include "localdata/keys.hpp"
#include "security/beneath.hpp"
#include "security/path_rules.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

namespace quorvelle::localdata {
namespace {

namespace fs = std::filesystem;

// Call this straight after the failing call, before anything else can overwrite errno.
std::error_code errno_error() { return {errno, std::generic_category()}; }

// Lets unique_ptr close the stream on every return; closedir also closes the descriptor beneath
// it.
struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::string join(const fs::path& folder, const std::string& name) {
  std::string f = utf8_lossy(folder.native());
  // The root already ends in "/", so "/" and "etc" give "/etc" without a doubled slash.
  if (f.empty() || f.back() != '/') f += '/';
  return f + name;
}

// One entry's kinds from the enumeration data; links are not followed.
bool entry_kinds(int dir_fd, const dirent* e, bool& is_dir, bool& is_link) {
  unsigned char type = e->d_type;
  // Some file systems do not fill in d_type, so the entry is then looked up relative to the open
  // folder. On false, errno still holds fstatat's error, which the caller reports.
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    is_dir = S_ISDIR(st.st_mode);
    is_link = S_ISLNK(st.st_mode);
    return true;
  }
  is_dir = type == DT_DIR;
  is_link = type == DT_LNK;
  return true;
}

}  // namespace

json::value FileReadResult::to_json() const {
  json::object o;
  o["success"] = success;
  // An absent field is left out of the reply, not written as null.
  if (content) o["content"] = *content;
  if (error) o["error"] = *error;
  return o;
}

json::value DirectoryListing::to_json() const {
  json::object o;
  o["success"] = success;
  // An empty folder still gives "entries":[]; only a failed listing lacks the key.
  if (entries) {
    json::array a;
    a.reserve(entries->size());
    for (const auto& e : *entries) {
      json::object j;
      j["name"] = e.name;
      j["isDirectory"] = e.is_directory;
      j["isFile"] = e.is_file;
      j["path"] = e.path;
      a.emplace_back(std::move(j));
    }
    o["entries"] = std::move(a);
  }
  if (error) o["error"] = *error;
  return o;
}

LimitedRead read_file_limited(const security::FileAccess& access, const fs::path& resolved, std::uint64_t limit) {
  security::UniqueFd opened;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  if (auto ec = security::open_beneath(access, resolved, O_RDONLY | O_NONBLOCK, opened)) return ec;
  const int fd = opened.get();
  struct stat st {};
  // Only a regular file's size is used, to refuse early and to reserve memory. It is a hint: the
  // loop below enforces the limit on the bytes actually read.
  std::optional<std::uint64_t> size;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<std::uint64_t>(st.st_size);
  if (size && *size > limit) return TooLarge{};
  std::string data;
  if (size) data.reserve(static_cast<std::size_t>(*size));
  // Never more than limit + 1 bytes, however much the file grows meanwhile.
  std::array<char, 65536> buf{};
  while (data.size() <= limit) {
    // The one extra byte tells a full file from one too large. With a limit of 100000 the first
    // read asks for 65536 bytes and, if filled, the next for 34465; reaching 100001 means
    // TooLarge, while exactly 100000 and then end of file is accepted.
    std::size_t want = std::min<std::uint64_t>(buf.size(), limit + 1 - data.size());
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      // A signal arrived before any data was read; nothing is lost by asking again.
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (data.size() > limit) return TooLarge{};
  return data;
}

FileReadResult read_text_file(const security::FileAccess& access, std::string_view path) {
  auto resolved = access.resolve(path, /*keep_last_name=*/false);
  if (!resolved) return {false, std::nullopt, std::string(security::kOutsideAllowedText)};
  std::string shown = utf8_lossy(resolved->native());
  auto r = read_file_limited(access, *resolved, kTextReadLimit);
  // A folder opens with O_RDONLY and fails only at read. This test and the link test must precede
  // the general error branch, which would word both as a failed "open".
  if (auto* ec = std::get_if<std::error_code>(&r); ec && *ec == std::errc::is_a_directory) {
    return {false, std::nullopt, "Error: EISDIR: illegal operation on a directory, read '" + shown + "'"};
  }
  if (auto* ec = std::get_if<std::error_code>(&r); ec && security::is_link_refusal(*ec)) {
    return {false, std::nullopt, std::string(security::kOutsideAllowedText)};
  }
  if (std::holds_alternative<TooLarge>(r)) {
    return {false, std::nullopt,
            "Error: EFBIG: file too large (over " + std::to_string(kTextReadLimit) + " bytes), read '" + shown + "'"};
  }
  if (auto* ec = std::get_if<std::error_code>(&r)) {
    return {false, std::nullopt, security::access_error(*ec, "open", *resolved)};
  }
  auto& bytes = std::get<std::string>(r);
  // Valid text is handed over as read, without a second copy.
  if (lib::is_valid_utf8(bytes)) return {true, std::move(bytes), std::nullopt};
  return {true, utf8_lossy(bytes), std::nullopt};
}

DirectoryListing list_directory(const security::FileAccess& access, std::string_view path) {
  auto resolved = access.resolve(path, /*keep_last_name=*/false);
  if (!resolved) return {false, std::nullopt, std::string(security::kOutsideAllowedText)};
  // A failure drops the entries gathered so far: a listing is complete or it is an error.
  auto fail = [&](std::error_code ec) {
    return DirectoryListing{false, std::nullopt, security::access_error(ec, "scandir", *resolved)};
  };
  security::UniqueFd opened;
  if (auto ec = security::open_beneath(access, *resolved, O_RDONLY | O_DIRECTORY, opened)) {
    if (security::is_link_refusal(ec)) return {false, std::nullopt, std::string(security::kOutsideAllowedText)};
    return fail(ec);
  }
  const int fd = opened.get();
  std::unique_ptr<DIR, DirClose> dir(::fdopendir(fd));
  if (!dir) return fail(errno_error());
  // Released only after fdopendir succeeded: until then `opened` must close the descriptor on
  // failure, and afterwards a second owner would close it twice. `fd` stays usable for entry_kinds
  // while `dir` lives.
  opened.release();  // the DIR owns it now
  std::vector<DirectoryEntry> entries;
  for (;;) {
    // A listing nobody waits for any more stops here.
    if (lib::work_abandoned()) return fail(std::make_error_code(std::errc::operation_canceled));
    // readdir returns null both at the end and on error, and only errno tells them apart. It
    // leaves errno alone at the end, so a value left by an earlier call would look like a failure.
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return fail(errno_error());
      break;
    }
    std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    bool is_dir = false;
    bool is_link = false;
    if (!entry_kinds(fd, e, is_dir, is_link)) return fail(errno_error());
    std::string name = utf8_lossy(raw);
    // Built before `name` is moved into the entry below.
    std::string full = join(*resolved, name);
    // A link has both flags false, whatever it points to. Anything else that is not a folder, such
    // as a socket or a device, counts as a file.
    entries.push_back({std::move(name), is_dir && !is_link, !is_dir && !is_link, std::move(full)});
  }
  return {true, std::move(entries), std::nullopt};
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      // A run of ASCII is copied in one append instead of byte by byte.
      std::size_t run = i + 1;
      while (run < n && byte(run) < 0x80) ++run;
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    // Expected length and the allowed range of the second byte.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    // Counts the bytes accepted so far, lead included. It stays 1 for a byte that can start
    // nothing, so the loop still advances. E2 82 41 stops at k = 2: one U+FFFD, then 0x41 is read
    // afresh as "A". F0 80 stops at k = 1, since 0x80 is below 0x90, and the 0x80 then gets a
    // U+FFFD of its own.
    std::size_t k = 1;
    if (len != 0) {
      for (; k < len && i + k < n; ++k) {
        unsigned char b = byte(i + k);
        unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) break;
      }
    }
    if (len != 0 && k == len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += k;  // the maximal ill-formed part: the lead byte and the continuation bytes that fitted
    }
  }
  return out;
}

}  // namespace quorvelle::localdata
