// One sandbox: the launched child and the tail of what it wrote on stderr.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/os_error.h"
#include "common/spawn.h"

namespace verdanook::guest::sandbox {

// The last kDiagnosticLimit bytes of the sandbox's stderr, shared between
// the supervisor and the sandbox's reader thread. Thread-safe.
class DiagnosticBuffer {
 public:
  // Appends and drops bytes from the front beyond the limit. Bytes read
  // while the buffer is poisoned are dropped.
  void append(std::string_view bytes);
  // A copy of the bytes; the error text "sandbox diagnostic lock poisoned"
  // once a thread failed while holding the buffer.
  std::expected<std::string, common::IoError> snapshot() const;
  void poison();

 private:
  mutable std::mutex mutex_;
  std::string bytes_;
  bool poisoned_ = false;
};

struct Sandbox {
  common::Child child;  // the setpriv process, which becomes bwrap
  std::shared_ptr<DiagnosticBuffer> diagnostics;
};

// Spawns `argv` with stdin and stdout on /dev/null and stderr on a pipe
// (SIGPIPE at its default, an empty signal mask, none of our descriptors but
// `pass_fds`, which it gets as 3, 4, …), and starts the detached
// "sandbox-diagnos" thread that keeps the tail of that pipe. Fails with the
// spawn or thread-start error, or "sandbox diagnostic stream unavailable".
// Main thread only.
std::expected<Sandbox, common::IoError> start(const std::vector<std::string>& argv,
                                              const std::vector<int>& pass_fds = {});

// Makes this process the reaper of its orphaned descendants, so that the
// sandbox's pid-namespace init comes back to us when the launched child (its
// parent) dies first, instead of living on out of reach. Call once, before
// the first start.
std::expected<void, common::IoError> adopt_orphans();

// Ends `sandbox` (when given and not reaped yet) and every other child of
// ours: the launched child is killed and reaped first, then each remaining
// child (a sandbox's pid-namespace init adopted above) is killed and reaped,
// until none is left. Killing a pid namespace's init kills every process in
// it, and the init is only reaped once they have all gone, so on success no
// process of any sandbox remains. Fails with the wait error. Main thread
// only (it reaps).
std::expected<void, common::IoError> end_all(Sandbox* sandbox);

}  // namespace verdanook::guest::sandbox
