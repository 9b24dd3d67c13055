// The fields of /proc/<pid>/stat that process bookkeeping needs: state,
// parent, process group and session, and whether the process still runs.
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
  // The main thread has ended (state "Z") while another thread of the
  // process works on: /proc/<pid>/stat shows only the main thread.
  bool other_threads_run = false;
  // When the process started, in clock ticks after boot (0 when the text
  // held no such field): with the id, it names one process even after the id
  // has passed to another.
  unsigned long long start_time = 0;

  // Whether the process has not ended: any of its threads runs.
  bool runs() const { return (state != 'Z' && state != 'X') || other_threads_run; }
};

// Parses the text of /proc/<pid>/stat. The command name may hold blanks and
// parentheses, so the fields are read after the last ")". Allocates nothing
// (a process forked from a threaded one may call it before its exec).
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// Reads /proc/<pid>/stat of one process, or of every process (unreadable
// entries, and processes that end while they are read, are skipped). For a
// process whose main thread has ended, its other threads are looked at too
// (`other_threads_run`).
std::optional<ProcStat> read_proc_stat(pid_t pid);
std::vector<ProcStat> read_all_proc_stats();

// Whether a thread of process `pid` other than its main thread runs (its
// state in /proc/<pid>/task is not an end).
bool other_thread_runs(pid_t pid);

// Whether every thread of process `pid` that has not ended is stopped (by a
// signal or a tracer), and one at least was seen so.
bool process_stopped(pid_t pid);

}  // namespace quorvelle::platform
