/*
 * Runs one gtest probe of this same binary under strace and keeps only the system calls logged
 * after the probe touches a marker path. probe_marker is the probe's signal: its openat of
 * kProbeMarker appears in the log and marks where the traced part begins. trace_probe builds the
 * command with under_strace, runs it, strips the per-process pid prefixes and keeps the lines
 * after that marker. sync_and_rename_events reduces those lines to synced paths and renames, and
 * strace_usable lets tests skip where strace cannot run.
 */
#include "tests/support/syscall_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/testing.h"

namespace verdanook::testing {

void probe_marker() {
  const int fd = ::open(kProbeMarker, O_RDONLY | O_CLOEXEC);
  // Only the attempt matters: strace logs the openat whether or not the path exists.
  if (fd >= 0) ::close(fd);
}

bool strace_usable() { return run_command({"strace", "-o", "/dev/null", "true"}).status == 0; }

std::vector<std::string> under_strace(const std::vector<std::string>& strace_options,
                                      const std::vector<std::string>& command,
                                      const std::vector<std::string>& environment) {
  std::vector<std::string> argv = {"env"};
  argv.insert(argv.end(), environment.begin(), environment.end());
  const char* asan = std::getenv("ASAN_OPTIONS");
  // LeakSanitizer cannot run under ptrace, so leak checking is turned off while existing options
  // are kept: "abort_on_error=1" becomes "abort_on_error=1:detect_leaks=0".
  argv.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
  argv.push_back("strace");
  argv.insert(argv.end(), strace_options.begin(), strace_options.end());
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

Trace trace_probe(const std::string& probe, const std::vector<std::string>& environment, const std::string& syscalls,
                  const std::string& log_path, const std::vector<std::string>& options) {
  // -y prints each descriptor's path, which sync_and_rename_events reads. openat is always traced
  // because the marker is found through it.
  std::vector<std::string> strace_options = {"-f", "-y", "-qq", "-o", log_path, "-e", "trace=openat," + syscalls};
  strace_options.insert(strace_options.end(), options.begin(), options.end());
  const CommandResult run = run_command(under_strace(
      strace_options, {self_exe(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + probe}, environment));
  Trace trace;
  trace.status = run.status;
  trace.output = run.output;
  std::ifstream log(log_path);
  bool after_marker = false;
  for (std::string line; std::getline(log, line);) {
    // Drop the "<pid> " prefix that -f adds.
    const size_t digits = line.find_first_not_of("0123456789");
    // "1234  fsync(3</a/b>) = 0" becomes "fsync(3</a/b>) = 0"; digits > 0 leaves lines without a
    // pid as they are.
    if (digits != std::string::npos && digits > 0 && line[digits] == ' ') {
      line.erase(0, line.find_first_not_of(' ', digits));
    }
    if (!after_marker) {
      // The marker's own line is dropped, along with everything before it.
      after_marker = line.find(kProbeMarker) != std::string::npos;
      continue;
    }
    trace.calls.push_back(line);
  }
  return trace;
}

std::vector<std::string> sync_and_rename_events(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const std::string& line : calls) {
    if (line.rfind("fsync(", 0) == 0 || line.rfind("fdatasync(", 0) == 0) {
      const size_t open = line.find('<'), close = line.find(">)");
      // "fsync(3</tmp/x/f>) = 0" gives "/tmp/x/f"; a line without the brackets is kept whole.
      out.push_back(open < close && close != std::string::npos ? line.substr(open + 1, close - open - 1) : line);
    } else if (line.rfind("renameat2(", 0) == 0) {
      out.push_back("renameat2");
    }
  }
  return out;
}

std::string real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  // A path that cannot be resolved, for example one that does not exist, is returned unchanged.
  std::string out = resolved ? resolved : path;
  std::free(resolved);
  return out;
}

}  // namespace verdanook::testing
