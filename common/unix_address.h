// The address of a Unix socket named by a path.
//
// The path must hold no zero byte (the kernel would stop there and use
// another file than the one named) and must fit the address's path field
// with its terminating zero. The length given to bind and connect is that
// of the whole structure, the rest zero-filled. Pure; any thread.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <expected>
#include <string_view>

#include "common/os_error.h"

namespace verdanook::common {

struct UnixAddress {
  sockaddr_un storage{};

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  static constexpr socklen_t size() { return sizeof(sockaddr_un); }
};

// The address of `path`; EINVAL for a zero byte in it, ENAMETOOLONG when it
// is longer than the path field less one byte.
std::expected<UnixAddress, IoError> unix_address(std::string_view path);

}  // namespace verdanook::common
