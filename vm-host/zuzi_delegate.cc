/*
 * When the guest stops or fails, each bridge that is set is stopped, then the process exits with
 * status 0, or with 1 and the error's message.
 */
#include "vm-host/zuzi_delegate.h"

#include "vm-host/diagnostic.h"

namespace verdanook::vm_host {

void ZuziDelegate::stop_bridges() {
  if (proxy) proxy->stop();
  if (egress) egress->stop();
  if (network) network->stop();
}

void ZuziDelegate::guestDidStopVirtualMachine(vzl::VirtualMachine&) {
  stop_bridges();
  exit_with_diagnostic(0, "guest stopped");
}

void ZuziDelegate::virtualMachineDidStopWithError(vzl::VirtualMachine&, const vzl::Error& error) {
  stop_bridges();
  exit_with_diagnostic(1, "guest failed: " + error.message());
}

}  // namespace verdanook::vm_host
