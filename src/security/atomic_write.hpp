// Replaces a file's content so that a reader sees the old or the whole new
// content, never a part: a temporary file beside the target, written,
// flushed, renamed over the target; the folder is flushed after the rename.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvelle::security {

enum class AtomicWriteError {
  NoParent = 1,    // "path has no parent"
  NoFileName = 2,  // "path has no file name"
};

const std::error_category& atomic_write_category();
std::error_code make_error_code(AtomicWriteError e);

// Writes `bytes` to `target`. The folder must exist. The temporary file is
// "." + name + "." + UUID + ".tmp", the name cut short (at a character
// boundary) when the whole would pass the 255-byte name limit, and holds an
// exclusive flock until it is renamed; it takes the target's mode when the
// target exists and 0600 otherwise. A link at `target` is replaced by the
// file, not followed. A target without its owner's write bit
// is refused with EACCES and keeps its content. On failure the temporary
// file is removed and the first error is returned.
std::error_code atomic_write(const std::filesystem::path& target, std::string_view bytes);

// The same, with a last check: `still_current` runs when the temporary file
// is complete, just before the rename. When it answers false the temporary
// file is removed, the target keeps its content, and the result is
// std::errc::operation_canceled. For files other programs may write at the
// same time: the caller compares the target with what its edit was based on.
std::error_code atomic_write_if(const std::filesystem::path& target, std::string_view bytes,
                                const std::function<bool()>& still_current);

// The same, for the file `name` in the folder `dir_fd` (an O_PATH descriptor
// will do): the temporary file is made and renamed in that folder, and no
// step looks the folder up by its path again. `name` is one name, without "/".
std::error_code atomic_write_at(int dir_fd, const std::string& name, std::string_view bytes,
                                const std::function<bool()>& still_current = nullptr);

// The same for a file that must stay the user's own (it may hold digests of
// secrets): the file is 0600 afterwards, whatever mode the one it replaces had.
std::error_code atomic_write_private_at(int dir_fd, const std::string& name, std::string_view bytes);

// For a file the user makes in a granted folder: like atomic_write_at, but a
// new file gets 0666 less the process's umask, as any editor would make it,
// so a web server, a container user or the group can read it. An existing
// file keeps its mode.
std::error_code atomic_write_user_file_at(int dir_fd, const std::string& name, std::string_view bytes);

// For the program's own data files (settings, granted folders, secrets
// index, documents, library): when `target` is a symbolic link (a chain of
// at most 8), the file it finally names is replaced in its own folder and
// the link stays a link. A new file is made 0600. A loop or a longer chain
// gives ELOOP and writes nothing.
std::error_code atomic_write_own_file(const std::filesystem::path& target, std::string_view bytes);

// The process's file mode creation mask, read without changing it (0077
// when it cannot be read).
unsigned process_umask();

// The temporary name for `file_name` (exposed for tests).
std::string atomic_temp_name(std::string_view file_name);

// True when `candidate` is a name atomic_temp_name(file_name) can give: how a
// clean-up finds the temporary files that writes of `file_name` cut short
// left behind (and takes one only when no running write holds its flock).
bool is_atomic_temp_name_of(std::string_view candidate, std::string_view file_name);

// Creates a new temporary file for `file_name` in the folder `dir_fd` (an
// atomic_temp_name, mode 0600) and takes an exclusive flock on it, held for as
// long as the descriptor is open. A clean-up that takes the file between its
// creation and the lock is noticed, and another name is tried. Gives the
// descriptor and sets `temp_name`, or -1 with errno set.
int create_locked_temp_at(int dir_fd, std::string_view file_name, std::string& temp_name);

}  // namespace quorvelle::security

template <>
struct std::is_error_code_enum<quorvelle::security::AtomicWriteError> : std::true_type {};
