#include "guest/diagnostic.h"

#include <unistd.h>

#include "common/fd_io.h"

namespace verdanook::guest {

void print_line(std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix).append(message).push_back('\n');
  // Nowhere to report a failure to write the report itself.
  (void)common::write_all(STDERR_FILENO, line);
}

std::string error_text(const common::IoError& error) {
  return error.code != 0 ? common::os_error_text(error.code) : error.text;
}

}  // namespace verdanook::guest
