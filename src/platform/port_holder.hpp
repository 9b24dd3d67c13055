// Which process listens on a TCP port of this machine, and whether it is
// another run of this program, as /proc tells it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace quorvelle::platform {

// The processes with a socket listening on `port` (IPv4 or IPv6, any local
// address), as far as this process may look into them: the sockets of
// another user's processes are not found unless this process may read them.
std::vector<pid_t> tcp_listener_pids(std::uint16_t port);

// Whether `pid` runs this program: the same executable file, or one of the
// same name (an update renames a new executable over the one a running copy
// was started from).
bool runs_this_program(pid_t pid);

// The app data folder (`app_data_dir`) of `pid`, by the same rule, from the
// environment it was started with; none when that cannot be read.
std::optional<std::filesystem::path> process_app_data_dir(pid_t pid);

// Another process of this program listening on a port.
struct OtherInstance {
  pid_t pid = 0;
  std::optional<std::filesystem::path> data_dir;  // none when its environment cannot be read
};

// The first process other than this one that listens on `port` and runs
// this program, if any. Reads /proc: blocking.
std::optional<OtherInstance> other_instance_on_port(std::uint16_t port);

}  // namespace quorvelle::platform
