// One bridged connection: bytes copied both ways between two streams.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "guest/limits.h"

namespace verdanook::guest::bridge {

struct Options {
  size_t buffer_size = kBridgeBufferSize;  // per direction
  // How long the bridge may sit with neither direction moving a byte.
  std::chrono::milliseconds idle_limit = kBridgeIdleLimit;
};

// Copies A to B on the calling thread and B to A on one helper thread, with
// one buffer each, until both directions have ended. End of input on one
// side half-closes the other side for writing, so the opposite direction
// keeps flowing. Each direction, while it waits to read or to write, also
// watches the stream at its other end, so that a peer that has gone is
// noticed even when nothing else would wake the wait (the other end not
// reading, say):
//   - A hang-up of one stream's peer (one the bridge did not cause itself)
//     ends only the direction that writes to that stream, and without an
//     error when nothing was lost; a write that fails because that peer no
//     longer reads (EPIPE) ends it with that error. Such a direction shuts
//     its destination for writing and its source for reading. The other
//     direction still reads the gone peer's last bytes and passes them on
//     to their end: a server that answers and closes at once gets its whole
//     answer through, and bytes a gone client left for a side that is not
//     reading wait for it (or for the idle limit).
//   - An error (a reset) on either stream, any other failed read or write,
//     or neither direction moving for `idle_limit` (ETIMEDOUT) fails the
//     bridge: both streams are shut down both ways, which ends the other
//     direction too.
// Returns the calling thread's copy error, else the helper's, else success;
// "socket forwarding thread failed" when the helper ended abnormally. Both
// streams are closed on return. Blocking; any thread. Writes never raise
// SIGPIPE.
std::expected<void, common::IoError> forward(common::UniqueFd a, common::UniqueFd b, const Options& options = {});

// forward with another buffer size, for measurements only.
std::expected<void, common::IoError> forward_with_buffer(common::UniqueFd a, common::UniqueFd b, size_t buffer_size);

}  // namespace verdanook::guest::bridge
