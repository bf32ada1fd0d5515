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
// watches the stream at its other end: an error there (a reset) or a hang-up
// the bridge did not cause itself means that end has gone, which fails the
// bridge at once even when nothing else would wake it (the other end not
// reading, say). A failure shuts both streams down both ways, which ends the
// other copy too. Neither direction moving for `idle_limit` fails the bridge
// with ETIMEDOUT. Returns the calling thread's copy error, else the helper's,
// else success; "socket forwarding thread failed" when the helper ended
// abnormally. Both streams are closed on return. Blocking; any thread.
// Writes never raise SIGPIPE.
std::expected<void, common::IoError> forward(common::UniqueFd a, common::UniqueFd b, const Options& options = {});

// forward with another buffer size, for measurements only.
std::expected<void, common::IoError> forward_with_buffer(common::UniqueFd a, common::UniqueFd b, size_t buffer_size);

}  // namespace verdanook::guest::bridge
