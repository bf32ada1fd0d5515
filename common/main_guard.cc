/*
 * Writes a program's one failure line to a descriptor from fixed buffers on the stack, so it still
 * works when memory is exhausted. Both functions hand their pieces to a single writev.
 */
#include "common/main_guard.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace verdanook::common {

void write_escaped_failure(int err_fd, std::string_view prefix, std::string_view text) noexcept {
  char newline = '\n';
  iovec parts[3] = {
      {const_cast<char*>(prefix.data()), prefix.size()}, {const_cast<char*>(text.data()), text.size()}, {&newline, 1}};
  // Only a call interrupted by a signal is retried; a short write or any other error is left as it
  // is.
  while (::writev(err_fd, parts, 3) < 0 && errno == EINTR) {
  }
}

void write_out_of_memory(int err_fd, std::string_view prefix) noexcept {
  // os_error_text's form, "<strerror text> (os error N)", built on the stack.
  char reason[128];
  const char* text = strerror_r(ENOMEM, reason, sizeof reason);
  char line[192];
  const int n = std::snprintf(line, sizeof line, "%s (os error %d)", text ? text : "Unknown error", ENOMEM);
  // snprintf returns the length it wanted, so a cut line is clamped to the buffer; a negative
  // result leaves just the prefix.
  const size_t size = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 1);
  write_escaped_failure(err_fd, prefix, std::string_view(line, size));
}

}  // namespace verdanook::common
