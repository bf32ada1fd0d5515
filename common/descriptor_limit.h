// The process's limit on open files.
#pragma once

namespace verdanook::common {

// Raises the soft limit on open files to the hard limit, once per process;
// a failure leaves the limit as it was. Thread-safe.
void raise_descriptor_limit();

}  // namespace verdanook::common
