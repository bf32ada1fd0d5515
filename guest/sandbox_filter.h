// The system-call filter bubblewrap puts on the sandbox (--seccomp FD).
//
// The sandbox's reaper (pid 1 of its pid namespace) runs as the tool
// server's user, so without a filter the tool server could attach to it and
// make it drop the parent-death signal that ties the sandbox to us. The
// filter refuses, with EPERM, ptrace and process_vm_writev; everything else
// is allowed. On x86-64 the 32-bit entry points get the same rules.
#pragma once

#include <expected>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace verdanook::guest::sandbox {

// A close-on-exec memory file holding the compiled filter (classic BPF, as
// bubblewrap reads it), positioned at its start. Each sandbox needs its own:
// bubblewrap reads it to the end. Fails with the system's error. Any thread.
std::expected<common::UniqueFd, common::IoError> seccomp_filter();

}  // namespace verdanook::guest::sandbox
