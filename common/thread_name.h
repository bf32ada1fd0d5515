// Naming the calling thread for debuggers and /proc, within the 15 bytes
// that Linux allows (pthread_setname_np refuses longer names with ERANGE).
#pragma once

#include <string_view>

namespace verdanook::common {

// Sets the calling thread's name to `name`, cut to at most 15 bytes (never
// inside a UTF-8 sequence). A name is a debugging aid: failure is ignored.
void set_thread_name(std::string_view name);

// `name` cut as set_thread_name cuts it.
std::string_view thread_name_prefix(std::string_view name);

}  // namespace verdanook::common
