#include "guest/diagnostic.h"

#include <unistd.h>

#include <cerrno>

namespace verdanook::guest {

void print_line(std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix).append(message).push_back('\n');
  std::string_view rest(line);
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::string error_text(const common::IoError& error) {
  return error.code != 0 ? common::os_error_text(error.code) : error.text;
}

}  // namespace verdanook::guest
