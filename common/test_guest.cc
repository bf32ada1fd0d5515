/*
 * Detects the test-guest marker: kernel_command_line_has reads /proc/cmdline through read_at_most
 * and hands the text to has_word, which matches only whole words, and running_in_test_guest
 * applies this to kMarker.
 */
#include "common/test_guest.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/file_read.h"
#include "common/unique_fd.h"

namespace verdanook::common::test_guest {

bool has_word(std::string_view command_line, std::string_view word) {
  size_t start = 0;
  while (start < command_line.size()) {
    // Tab and newline also separate words, so the newline that ends /proc/cmdline never sticks to
    // the last word.
    size_t end = command_line.find_first_of(" \t\n", start);
    if (end == std::string_view::npos) end = command_line.size();
    if (command_line.substr(start, end - start) == word) return true;
    // At the end of the text, end equals size, so start passes size and the loop stops.
    start = end + 1;
  }
  return false;
}

bool kernel_command_line_has(std::string_view word) {
  // /proc files report a size of 0, so read up to the kernel's limit.
  UniqueFd fd(::open("/proc/cmdline", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  auto line = read_at_most(fd.get(), 4096);
  // A failed read counts as no match, like an unopenable file.
  return line && has_word(*line, word);
}

bool running_in_test_guest() { return kernel_command_line_has(kMarker); }

}  // namespace verdanook::common::test_guest
