/*
 * Both functions pass kDiagnosticPrefix and the message to common::write_escaped_failure on
 * standard error, and exit_with_diagnostic then ends the process with _exit.
 */
#include "vm-host/diagnostic.h"

#include <unistd.h>

#include "common/main_guard.h"

namespace verdanook::vm_host {

void diagnostic(std::string_view message) noexcept {
  common::write_escaped_failure(STDERR_FILENO, kDiagnosticPrefix, message);
}

void exit_with_diagnostic(int status, std::string_view message) noexcept {
  diagnostic(message);
  ::_exit(status);
}

}  // namespace verdanook::vm_host
