/*
 * Builds a zero-filled Unix socket address from a path, refusing a path with a zero byte or one
 * that leaves no room for a terminating zero.
 */
#include "common/unix_address.h"

#include <cerrno>

namespace verdanook::common {

std::expected<UnixAddress, IoError> unix_address(std::string_view path) {
  UnixAddress address;
  address.storage.sun_family = AF_UNIX;
  if (path.find('\0') != std::string_view::npos) return os_failure(EINVAL);
  if (path.size() >= sizeof address.storage.sun_path) return os_failure(ENAMETOOLONG);
  path.copy(address.storage.sun_path, path.size());
  return address;
}

}  // namespace verdanook::common
