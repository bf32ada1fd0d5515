// Test support: watch the system calls of one operation from outside.
//
// A test re-runs its own binary under `strace -f -y` with only a hidden
// (DISABLED_) probe test selected; the probe does its set-up, calls
// probe_marker(), then the operation under test. The caller gets the traced
// lines that follow the marker, so set-up calls never count.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/testing.h"

namespace verdanook::core::trace_support {

inline constexpr const char* kMarker = "verdanook-probe-begin";

// Shows up in the trace as a failed openat naming kMarker.
inline void probe_marker() {
  const int fd = ::open(kMarker, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// True when strace exists and may trace children here (ptrace can be
// forbidden in containers).
inline bool strace_usable() {
  return testing::run_command({"strace", "-o", "/dev/null", "true"}).status == 0;
}

inline std::string self_exe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

struct Trace {
  int status = -1;               // the probe's exit status
  std::string output;            // strace's and the probe's own output
  std::vector<std::string> calls;  // traced lines after the marker, pid removed
};

// Runs `probe` (a "Suite.DISABLED_Name" of this binary) under strace with
// `env` ("NAME=value") added, tracing the comma-separated `syscalls`;
// `options` go to strace as well (such as "-e", "inject=...").
inline Trace trace_probe(const std::string& probe, const std::vector<std::string>& env, const std::string& syscalls,
                         const std::string& log_path, const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {"env"};
  argv.insert(argv.end(), env.begin(), env.end());
  // LeakSanitizer cannot run under ptrace; the probe's leaks are not the point.
  const char* asan = std::getenv("ASAN_OPTIONS");
  argv.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
  argv.insert(argv.end(), {"strace", "-f", "-y", "-qq", "-o", log_path, "-e", "trace=openat," + syscalls});
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {self_exe(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + probe});
  const testing::CommandResult run = testing::run_command(argv);
  Trace trace;
  trace.status = run.status;
  trace.output = run.output;
  std::ifstream log(log_path);
  bool after_marker = false;
  for (std::string line; std::getline(log, line);) {
    // Drop the "<pid> " prefix that -f adds.
    const size_t digits = line.find_first_not_of("0123456789");
    if (digits != std::string::npos && digits > 0 && line[digits] == ' ') {
      line.erase(0, line.find_first_not_of(' ', digits));
    }
    if (!after_marker) {
      after_marker = line.find(kMarker) != std::string::npos;
      continue;
    }
    trace.calls.push_back(line);
  }
  return trace;
}

// The resolved path of every fsync/fdatasync in `calls` ("fsync(3</a/b>) = 0"
// gives "/a/b"), or "renameat2" for a rename, in order.
inline std::vector<std::string> sync_and_rename_events(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const std::string& line : calls) {
    if (line.rfind("fsync(", 0) == 0 || line.rfind("fdatasync(", 0) == 0) {
      const size_t open = line.find('<'), close = line.find(">)");
      out.push_back(open < close && close != std::string::npos ? line.substr(open + 1, close - open - 1) : line);
    } else if (line.rfind("renameat2(", 0) == 0) {
      out.push_back("renameat2");
    }
  }
  return out;
}

inline std::string real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::string out = resolved ? resolved : path;
  std::free(resolved);
  return out;
}

}  // namespace verdanook::core::trace_support
