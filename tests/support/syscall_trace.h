// Watching the system calls of a program, or of one operation, from outside
// with strace.
//
// A probe is a hidden (DISABLED_) test of the calling test binary: it does
// its set-up, calls probe_marker(), then the operation under test.
// trace_probe() re-runs the binary under `strace -f -y` with only that probe
// selected and keeps the traced lines after the marker, so set-up calls
// never count.
#pragma once

#include <string>
#include <vector>

namespace verdanook::testing {

inline constexpr const char* kProbeMarker = "verdanook-probe-begin";

// Shows up in the trace as a failed openat naming kProbeMarker.
void probe_marker();

// True when strace exists and may trace children here (ptrace can be
// forbidden in containers).
bool strace_usable();

// `command` under strace with `strace_options` (such as "-f", "-o", log,
// "-e", "trace=..."), through env(1) with `environment` ("NAME=value")
// added. LeakSanitizer cannot run under ptrace, so the traced program runs
// with leak checks off and the rest of ASAN_OPTIONS kept.
std::vector<std::string> under_strace(const std::vector<std::string>& strace_options,
                                      const std::vector<std::string>& command,
                                      const std::vector<std::string>& environment = {});

struct Trace {
  int status = -1;                 // the probe's exit status
  std::string output;              // strace's and the probe's own output
  std::vector<std::string> calls;  // traced lines after the marker, pid removed
};

// Runs `probe` (a "Suite.DISABLED_Name" of this binary) under strace with
// `environment` added, tracing the comma-separated `syscalls` into
// `log_path`; `options` go to strace as well (such as "-e", "inject=...").
Trace trace_probe(const std::string& probe, const std::vector<std::string>& environment, const std::string& syscalls,
                  const std::string& log_path, const std::vector<std::string>& options = {});

// The resolved path of every fsync/fdatasync in `calls` ("fsync(3</a/b>) = 0"
// gives "/a/b"), or "renameat2" for a rename, in order.
std::vector<std::string> sync_and_rename_events(const std::vector<std::string>& calls);

// `path` with every link resolved, as strace -y shows it; `path` itself
// when it cannot be resolved.
std::string real_path(const std::string& path);

}  // namespace verdanook::testing
