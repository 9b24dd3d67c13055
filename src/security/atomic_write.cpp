#include "security/atomic_write.hpp"

#include "platform/random.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <string>

namespace quorvelle::security {
namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "atomic_write"; }
  std::string message(int c) const override {
    switch (static_cast<AtomicWriteError>(c)) {
      case AtomicWriteError::NoParent:
        return "path has no parent";
      case AtomicWriteError::NoFileName:
        return "path has no file name";
    }
    return "atomic write failed";
  }
};

std::error_code last_error() { return {errno, std::generic_category()}; }

// Splits a lexical path into folder and last name the way the rules need:
// "/" has no parent; "a/.." and "." and ".." have no file name.
bool split(const std::filesystem::path& target, std::filesystem::path& folder, std::string& name, std::error_code& ec) {
  const std::string& s = target.native();
  std::string trimmed = s;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty() || trimmed == "/") {
    ec = AtomicWriteError::NoParent;
    return false;
  }
  auto slash = trimmed.rfind('/');
  std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  std::string dir = slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : trimmed.substr(0, slash));
  if (last == ".." || last == "." || s.back() == '/') {
    ec = AtomicWriteError::NoFileName;
    return false;
  }
  folder = dir;
  name = last;
  return true;
}

}  // namespace

const std::error_category& atomic_write_category() {
  static const Category c;
  return c;
}

std::error_code make_error_code(AtomicWriteError e) { return {static_cast<int>(e), atomic_write_category()}; }

namespace {

constexpr std::size_t kNameMax = 255;
constexpr std::size_t kUuidSize = 36;
constexpr std::string_view kTempEnd = ".tmp";

// The part of `file_name` its temporary names carry: the whole name, or its
// start up to a character boundary when the whole would not fit.
std::string_view temp_stem(std::string_view file_name) {
  constexpr std::size_t kRoom = kNameMax - 2 - kUuidSize - kTempEnd.size();
  if (file_name.size() <= kRoom) return file_name;
  std::size_t cut = kRoom;
  while (cut > 0 && (static_cast<unsigned char>(file_name[cut]) & 0xC0) == 0x80) --cut;
  return file_name.substr(0, cut);
}

bool is_uuid_text(std::string_view s) {
  if (s.size() != kUuidSize) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string atomic_temp_name(std::string_view file_name) {
  // File names hold at most 255 bytes: a long target name is cut short in
  // its temporary name rather than making a save that can never succeed.
  return "." + std::string(temp_stem(file_name)) + "." + platform::random_uuid_v4() + std::string(kTempEnd);
}

bool is_atomic_temp_name_of(std::string_view candidate, std::string_view file_name) {
  const std::string_view stem = temp_stem(file_name);
  if (candidate.size() != 2 + stem.size() + kUuidSize + kTempEnd.size()) return false;
  if (!candidate.starts_with(".") || candidate.substr(1, stem.size()) != stem || candidate[1 + stem.size()] != '.' ||
      !candidate.ends_with(kTempEnd)) {
    return false;
  }
  return is_uuid_text(candidate.substr(2 + stem.size(), kUuidSize));
}

int create_locked_temp_at(int dir_fd, std::string_view file_name, std::string& temp_name) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    temp_name = atomic_temp_name(file_name);
    const int fd = ::openat(dir_fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) continue;  // another file took the name: never truncated
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX) != 0) {
      const int saved = errno;
      ::close(fd);
      ::unlinkat(dir_fd, temp_name.c_str(), 0);
      errno = saved;
      return -1;
    }
    // A clean-up may have taken the file between its creation and the lock.
    struct stat open_st {
    }, named_st{};
    if (::fstat(fd, &open_st) == 0 && ::fstatat(dir_fd, temp_name.c_str(), &named_st, AT_SYMLINK_NOFOLLOW) == 0 &&
        open_st.st_ino == named_st.st_ino && open_st.st_dev == named_st.st_dev) {
      return fd;
    }
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

namespace {

std::error_code write_at(int dir_fd, const std::string& name, std::string_view bytes,
                         const std::function<bool()>& still_current, mode_t new_mode, bool keep_mode = true);

std::error_code write_file(const std::filesystem::path& target, std::string_view bytes,
                           const std::function<bool()>& still_current, mode_t new_mode) {
  std::filesystem::path folder;
  std::string name;
  std::error_code ec;
  if (!split(target, folder, name, ec)) return ec;
  // Every step acts in the folder opened here, whatever its path leads to later.
  int dir_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return last_error();
  ec = write_at(dir_fd, name, bytes, still_current, new_mode);
  ::close(dir_fd);
  return ec;
}

// A new file gets `new_mode`; an existing one keeps its mode unless `keep_mode` is false.
std::error_code write_at(int dir_fd, const std::string& name, std::string_view bytes,
                         const std::function<bool()>& still_current, mode_t new_mode, bool keep_mode) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return AtomicWriteError::NoFileName;

  mode_t mode = new_mode;
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, 0) == 0) {
    if (S_ISDIR(st.st_mode)) return {EISDIR, std::generic_category()};
    // Checked on the mode bits, not with access(): root may write anything.
    if ((st.st_mode & S_IWUSR) == 0) return {EACCES, std::generic_category()};
    if (keep_mode) mode = st.st_mode & 07777;
  }

  std::string temp;
  int fd = create_locked_temp_at(dir_fd, name, temp);
  if (fd < 0) return last_error();

  auto fail = [&](std::error_code e) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return e;
  };

  if (::fchmod(fd, mode) != 0) return fail(last_error());
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(last_error());
  // The lock goes with the last descriptor of the open file: a second one
  // holds it until the rename, while the first is closed and its error seen.
  const int held = ::dup(fd);
  if (held < 0) return fail(last_error());
  int rc = ::close(fd);
  fd = held;
  if (rc != 0) return fail(last_error());
  if (still_current && !still_current()) return fail(std::make_error_code(std::errc::operation_canceled));
  // renameat replaces whatever is at the name, a link included, without following it.
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) return fail(last_error());
  ::close(fd);
  fd = -1;

  int dfd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// The file a chain of links at `target` finally names (`target` itself when
// it is no link); ELOOP past 8 links.
std::error_code final_link_target(const std::filesystem::path& target, std::filesystem::path& out) {
  constexpr int kMaxLinks = 8;
  std::filesystem::path current = target;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      out = current;
      return {};
    }
    if (links == kMaxLinks) return {ELOOP, std::generic_category()};
    std::string text(PATH_MAX, '\0');
    ssize_t n = ::readlink(current.c_str(), text.data(), text.size());
    if (n < 0) return last_error();
    if (static_cast<std::size_t>(n) >= text.size()) return {ENAMETOOLONG, std::generic_category()};
    text.resize(static_cast<std::size_t>(n));
    std::filesystem::path next(text);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
}

}  // namespace

std::error_code atomic_write(const std::filesystem::path& target, std::string_view bytes) {
  return write_file(target, bytes, nullptr, 0600);
}

std::error_code atomic_write_if(const std::filesystem::path& target, std::string_view bytes,
                                const std::function<bool()>& still_current) {
  return write_file(target, bytes, still_current, 0600);
}

std::error_code atomic_write_at(int dir_fd, const std::string& name, std::string_view bytes,
                                const std::function<bool()>& still_current) {
  return write_at(dir_fd, name, bytes, still_current, 0600);
}

std::error_code atomic_write_private_at(int dir_fd, const std::string& name, std::string_view bytes) {
  return write_at(dir_fd, name, bytes, nullptr, 0600, /*keep_mode=*/false);
}

std::error_code atomic_write_user_file_at(int dir_fd, const std::string& name, std::string_view bytes) {
  return write_at(dir_fd, name, bytes, nullptr, static_cast<mode_t>(0666 & ~process_umask()));
}

std::error_code atomic_write_own_file(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path real;
  if (auto ec = final_link_target(target, real)) return ec;
  return write_file(real, bytes, nullptr, 0600);
}

unsigned process_umask() {
  // umask() can only be read by setting it, which races every other thread
  // that creates a file meanwhile; the kernel shows it here instead.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    try {
      return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
    } catch (const std::exception&) {
      break;
    }
  }
  return 0077;
}

}  // namespace quorvelle::security
