// Detached, named threads whose start failure is a value.
#pragma once

#include <expected>
#include <functional>
#include <string_view>

#include "common/os_error.h"

namespace verdanook::guest {

// Starts `body` on a new detached thread named `name`. Linux limits names to
// 15 bytes, so a longer one is cut there; a name the system refuses still
// leaves the thread running. Fails with the pthread_create error. An
// exception escaping `body` ends the process (the program's own code throws
// none). Thread-safe.
std::expected<void, common::IoError> start_detached(std::string_view name, std::function<void()> body);

}  // namespace verdanook::guest
