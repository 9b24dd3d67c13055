// The fields of /proc/<pid>/stat that process bookkeeping needs: state,
// parent, process group and session.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

namespace quorvelle::platform {

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
};

// Parses the text of /proc/<pid>/stat. The command name may hold blanks and
// parentheses, so the fields are read after the last ")".
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// Reads /proc/<pid>/stat of one process, or of every process (unreadable
// entries are skipped).
std::optional<ProcStat> read_proc_stat(pid_t pid);
std::vector<ProcStat> read_all_proc_stats();

}  // namespace quorvelle::platform
