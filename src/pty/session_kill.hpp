// Which processes belong to a terminal's session. A child of a pseudo-terminal
// is a session leader; shells with job control move background jobs into
// process groups of their own, so signalling the leader's process group alone
// leaves them running. Every process whose session or process group is the
// leader's id is a target.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

namespace quorvelle::pty {

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t pgrp = 0;
  pid_t session = 0;
};

// Parses the text of /proc/<pid>/stat. The command name may hold blanks and
// parentheses, so the fields are read after the last ")".
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// The live (not zombie, not the leader) processes of the leader's session or
// process group.
std::vector<pid_t> session_kill_targets(pid_t leader, const std::vector<ProcStat>& processes);

// Reads /proc/<pid>/stat of every process; unreadable entries are skipped.
std::vector<ProcStat> read_all_proc_stats();
std::optional<ProcStat> read_proc_stat(pid_t pid);

}  // namespace quorvelle::pty
