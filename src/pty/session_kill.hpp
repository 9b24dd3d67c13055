// Which processes belong to a terminal's session. A child of a pseudo-terminal
// is a session leader; shells with job control move background jobs into
// process groups of their own, so signalling the leader's process group alone
// leaves them running. Every process whose session or process group is the
// leader's id is a target.
#pragma once

#include "platform/proc_stat.hpp"

#include <sys/types.h>

#include <vector>

namespace quorvelle::pty {

using platform::parse_proc_stat;
using platform::ProcStat;
using platform::read_all_proc_stats;
using platform::read_proc_stat;

// The running processes of the leader's session or process group, the leader
// aside. A process whose main thread has ended while another thread works
// on runs.
std::vector<pid_t> session_kill_targets(pid_t leader, const std::vector<ProcStat>& processes);

}  // namespace quorvelle::pty
