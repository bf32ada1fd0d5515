// The virtual machine's delegate: when the guest stops (or fails) it stops
// the bridges and ends the process with the guest's verdict.
//
//   1. stop the control bridge, which removes its socket file
//   2. stop the egress bridge
//   3. stop the network pump and wait for it (about one poll interval)
//   4. "guest stopped", status 0; or "guest failed: " + message, status 1
//
// Main queue only; both callbacks end the process.
#pragma once

#include <memory>

#include "vm-host/egress_proxy.h"
#include "vm-host/network_bridge.h"
#include "vm-host/socket_proxy.h"
#include "vm-host/vzl/virtual_machine.h"

namespace verdanook::vm_host {

class ZuziDelegate final : public vzl::VirtualMachineDelegate {
 public:
  std::shared_ptr<SocketProxy> proxy;
  std::shared_ptr<EgressProxy> egress;
  NetworkBridge* network = nullptr;  // owned by the program, which outlives us

  [[noreturn]] void guestDidStopVirtualMachine(vzl::VirtualMachine& machine) override;
  [[noreturn]] void virtualMachineDidStopWithError(vzl::VirtualMachine& machine, const vzl::Error& error) override;

 private:
  void stop_bridges();
};

}  // namespace verdanook::vm_host
