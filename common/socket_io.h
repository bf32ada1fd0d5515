// Writing whole buffers to sockets.
#pragma once

#include <expected>
#include <string_view>

#include "common/os_error.h"

namespace verdanook::common {

// Sends all of `data` (MSG_NOSIGNAL: a closed peer is EPIPE, never a
// signal; EINTR retried; a send that takes nothing is EPIPE).
std::expected<void, IoError> send_all(int fd, std::string_view data);

}  // namespace verdanook::common
