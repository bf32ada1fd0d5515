/*
 * A HostError's message is the message of whichever error its variant holds.
 */
#include "vm-host/zuzi_error.h"

namespace verdanook::vm_host {

std::string HostError::message() const {
  return std::visit([](const auto& error) { return std::string(error.message()); }, error_);
}

}  // namespace verdanook::vm_host
