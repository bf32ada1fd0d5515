/*
 * Sends all of `data` through put_all, with a writer that calls send using MSG_NOSIGNAL, so a
 * vanished peer gives EPIPE instead of SIGPIPE.
 */
#include "common/socket_io.h"

#include <sys/socket.h>

#include "common/fd_io.h"

namespace verdanook::common {

std::expected<void, IoError> send_all(int fd, std::string_view data) {
  return put_all(fd, data,
                 [](int to, const char* bytes, size_t size) { return ::send(to, bytes, size, MSG_NOSIGNAL); });
}

}  // namespace verdanook::common
