#include "common/socket_io.h"

#include <sys/socket.h>

#include <cerrno>

namespace verdanook::common {

std::expected<void, IoError> send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last());
    if (n == 0) return std::unexpected(IoError::from_errno(EPIPE));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace verdanook::common
