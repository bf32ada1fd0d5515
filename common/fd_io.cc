/*
 * Holds the EINTR-retrying write loop and single read behind the descriptor helpers, and the
 * in-memory reader. write_all is put_all with write(2) plugged in, so another call can share the
 * same loop.
 */
#include "common/fd_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace verdanook::common {

std::expected<void, IoError> put_all(int fd, std::string_view data, PutCall put) {
  while (!data.empty()) {
    const ssize_t n = put(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last());
    // A call that takes no bytes would never shorten data, so it ends the loop as EPIPE.
    if (n == 0) return std::unexpected(IoError::from_errno(EPIPE));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<void, IoError> write_all(int fd, std::string_view data) {
  return put_all(fd, data, [](int to, const char* bytes, size_t size) { return ::write(to, bytes, size); });
}

std::expected<size_t, IoError> read_some(int fd, char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

std::expected<size_t, IoError> BytesReader::read(char* buffer, size_t size) {
  // Once rest_ is empty this returns 0, which callers read as the end.
  const size_t n = std::min(size, rest_.size());
  if (n != 0) std::memcpy(buffer, rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

}  // namespace verdanook::common
