// What a socket path of the VM host must be: it begins with "/", holds no
// zero byte (the address would end early and name another file) and has at
// most kMaxSocketPathBytes bytes. Pure; any thread.
#pragma once

#include <string_view>

#include "vm-host/constants.h"

namespace verdanook::vm_host {

inline bool is_usable_socket_path(std::string_view path) {
  return path.starts_with('/') && path.find('\0') == std::string_view::npos && path.size() <= kMaxSocketPathBytes;
}

}  // namespace verdanook::vm_host
