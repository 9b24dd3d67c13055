/*
 * Filters a process snapshot in one pass; a process matching by both session and group is listed
 * just once.
 */
#include "pty/session_kill.hpp"

namespace quorvelle::pty {

std::vector<pid_t> session_kill_targets(pid_t leader, const std::vector<ProcStat>& processes) {
  std::vector<pid_t> out;
  for (const auto& p : processes) {
    if (p.pid == leader || !p.runs()) continue;
    if (p.session == leader || p.pgrp == leader) out.push_back(p.pid);
  }
  return out;
}

}  // namespace quorvelle::pty
