// One sandbox: the launched child and the tail of what it wrote on stderr.
#pragma once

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
// (SIGPIPE at its default, an empty signal mask, none of our descriptors),
// and starts the detached "sandbox-diagnos" thread that keeps the tail of
// that pipe. Fails with the spawn or thread-start error, or
// "sandbox diagnostic stream unavailable". Main thread only.
std::expected<Sandbox, common::IoError> start(const std::vector<std::string>& argv);

}  // namespace verdanook::guest::sandbox
