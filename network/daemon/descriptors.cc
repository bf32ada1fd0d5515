/*
 * Counts free descriptors against the reserve, prints the paused-accept line on standard error,
 * and classifies an I/O error as descriptor exhaustion by its errno.
 */
#include "network/daemon/descriptors.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/main_guard.h"
#include "network/daemon/run.h"

namespace verdanook::network::daemon {

bool descriptors_short() {
  const auto free = common::free_descriptors();
  // An empty optional means the count could not be made, which is treated as short.
  return !free || *free < kDescriptorReserve;
}

void report_accept_paused(std::string_view socket) {
  const std::string line =
      std::string(socket) + ": too few free descriptors, new connections wait until some are released";
  common::write_escaped_failure(STDERR_FILENO, kProgramPrefix, line);
}

bool out_of_descriptors(const common::IoError& error) { return error.code == EMFILE || error.code == ENFILE; }

}  // namespace verdanook::network::daemon
