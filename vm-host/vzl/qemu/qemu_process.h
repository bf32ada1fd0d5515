// Starting QEMU as a child that cannot outlive us: it leads its own process
// group (a ^C at the VM host's terminal is the VM host's to handle), gets
// SIGKILL when the thread that started it ends (so an orphan never keeps
// the data disk's lock), reads /dev/null and writes its standard output
// and error into one pipe of ours. It inherits exactly the descriptors it
// is passed, as 3, 4, … in order.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace verdanook::vzl::qemu {

struct QemuChild {
  pid_t pid = -1;
  common::UniqueFd pidfd;   // for the main queue to learn of its end
  common::UniqueFd output;  // read end of its stdout+stderr, non-blocking
};

// The child's number for the i-th passed descriptor.
inline int passedDescriptor(size_t index) { return 3 + static_cast<int>(index); }

// Forks and runs argv (argv[0] looked up on PATH). Everything the child does
// between fork and exec is async-signal-safe. A failed exec is this call's
// error (the child reaped). The caller reaps the child (waitid on pidfd).
std::expected<QemuChild, common::IoError> startQemu(const std::vector<std::string>& argv,
                                                    const std::vector<int>& passed);

}  // namespace verdanook::vzl::qemu
