#include "workspace/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace verdanook::workspace {

std::expected<void, common::IoError> FdSink::write_all(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::IoError::last());
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

std::expected<size_t, common::IoError> FdSource::read(char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(common::IoError::last());
  }
}

std::expected<size_t, common::IoError> BytesSource::read(char* buffer, size_t size) {
  const size_t n = std::min(size, rest_.size());
  std::memcpy(buffer, rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

}  // namespace verdanook::workspace
