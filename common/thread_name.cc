#include "common/thread_name.h"

#include <pthread.h>

#include <string>

namespace verdanook::common {

namespace {
constexpr size_t kMaxThreadName = 15;  // bytes, without the terminating NUL
}

std::string_view thread_name_prefix(std::string_view name) {
  if (name.size() <= kMaxThreadName) return name;
  size_t end = kMaxThreadName;
  // Back off from a cut inside a multi-byte sequence (continuation bytes are 10xxxxxx).
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

void set_thread_name(std::string_view name) {
  const std::string cut(thread_name_prefix(name));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace verdanook::common
