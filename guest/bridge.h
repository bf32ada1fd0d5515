// One bridged connection: bytes copied both ways between two streams.
#pragma once

#include <cstddef>
#include <expected>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace verdanook::guest::bridge {

// Copies A to B on the calling thread and B to A on one helper thread, with
// one kBridgeBufferSize buffer each, until both directions have ended. End of
// input on one side half-closes the other side for writing, so the opposite
// direction keeps flowing; a read or write failure shuts both streams down
// both ways, which ends the other copy too. Returns the calling thread's copy
// error, else the helper's, else success; "socket forwarding thread failed"
// when the helper ended abnormally. Both streams are closed on return.
// Blocking; any thread. Writes never raise SIGPIPE.
std::expected<void, common::IoError> forward(common::UniqueFd a, common::UniqueFd b);

// forward with another buffer size, for measurements only.
std::expected<void, common::IoError> forward_with_buffer(common::UniqueFd a, common::UniqueFd b, size_t buffer_size);

}  // namespace verdanook::guest::bridge
