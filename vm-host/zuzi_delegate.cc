#include "vm-host/zuzi_delegate.h"

#include "vm-host/diagnostic.h"

namespace verdanook::vm_host {

void ZuziDelegate::stopBridges() {
  if (proxy) proxy->stop();
  if (egress) egress->stop();
  if (network) network->stop();
}

void ZuziDelegate::guestDidStopVirtualMachine(vzl::VirtualMachine&) {
  stopBridges();
  exitWithDiagnostic(0, "guest stopped");
}

void ZuziDelegate::virtualMachineDidStopWithError(vzl::VirtualMachine&, const vzl::Error& error) {
  stopBridges();
  exitWithDiagnostic(1, "guest failed: " + error.description());
}

}  // namespace verdanook::vm_host
