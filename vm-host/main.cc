// verdanook-vz <moon-configuration.json>: boots one moon and bridges its
// control, egress and network paths to host sockets. Start-up in this
// order, each failure one diagnostic line and status 1:
//   1 arguments   2 read   3 decode   4 validate (nothing opened before)
//   5 lease the data disk   6 network bridge (its pump starts)
//   7 machine configuration   8 the machine on the main queue, its delegate
//   9 control bridge   10 egress bridge (with a virtio socket device)
//   11 the delegate set   12 start: "zuzi started", or "start failed: ..."
//   13 the main loop, left only by the delegate's exit
// A failure after step 9 stops the control bridge first, so its socket
// file does not outlive the process and block the next start.
// SIGPIPE is blocked before any thread starts, so every thread has it
// blocked: a write into a pipe or socket whose reader has gone (one QEMU
// passed, a client that left) fails with EPIPE and never ends the VM host.
// Children get an empty mask back.
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "common/descriptor_limit.h"
#include "common/file_read.h"
#include "common/main_guard.h"
#include "common/sigpipe.h"
#include "vm-host/data_disk_lease.h"
#include "vm-host/diagnostic.h"
#include "vm-host/egress_proxy.h"
#include "vm-host/machine_configuration.h"
#include "vm-host/network_bridge.h"
#include "vm-host/program_backends.h"
#include "vm-host/socket_proxy.h"
#include "vm-host/vzl/backend.h"
#include "vm-host/vzl/dispatch.h"
#include "vm-host/vzl/virtual_machine.h"
#include "vm-host/zuzi_configuration.h"
#include "vm-host/zuzi_delegate.h"

namespace verdanook::vm_host {
namespace {

// A moon configuration is a few hundred bytes; anything near this is not one.
constexpr uint64_t kConfigurationLimit = 1 << 20;

int run(int argc, char** argv) {
  if (argc != 2) exit_with_diagnostic(1, "usage: verdanook-vz <moon-configuration.json>");
  // A guest can make connections up to the vsock device's limits, each with
  // its descriptors; the device leaves a reserve (vsock_limits.h) of what
  // the hard limit allows.
  common::raise_descriptor_limit();

  auto text = common::read_regular_file(argv[1], kConfigurationLimit);
  if (!text) exit_with_diagnostic(1, text.error().message());
  auto decoded = ZuziConfiguration::decode(*text);
  if (!decoded) exit_with_diagnostic(1, HostError(decoded.error()).message());
  const ZuziConfiguration configuration = std::move(*decoded);
  if (auto valid = configuration.validate(); !valid) exit_with_diagnostic(1, valid.error().message());

  // The lock, the descriptors and the pump last until the process ends.
  std::optional<DataDiskLease> lease;
  if (configuration.data_disk) {
    auto taken = DataDiskLease::take(*configuration.data_disk);
    if (!taken) exit_with_diagnostic(1, taken.error().message());
    lease = std::move(*taken);
  }
  std::unique_ptr<NetworkBridge> network;
  if (configuration.network) {
    auto bridge = NetworkBridge::create(configuration.network->socket);
    if (!bridge) exit_with_diagnostic(1, bridge.error().message());
    network = std::move(*bridge);
  }
  auto machine_configuration =
      make_virtual_machine_configuration(configuration, lease ? &*lease : nullptr, network.get());
  if (!machine_configuration) exit_with_diagnostic(1, machine_configuration.error().message());

  auto queue = vzl::dispatch::MainQueue::make();
  if (!queue) exit_with_diagnostic(1, queue.error().message());
  auto backend = vzl::backendFromEnvironment(program_backends());
  if (!backend) exit_with_diagnostic(1, backend.error().message());
  auto machine = vzl::VirtualMachine::make(std::move(*machine_configuration), **queue, *backend);
  auto delegate = std::make_shared<ZuziDelegate>();
  delegate->network = network.get();

  if (configuration.control_socket) {
    auto proxy = SocketProxy::create(machine, *configuration.control_socket);
    if (!proxy) exit_with_diagnostic(1, proxy.error().message());
    delegate->proxy = std::move(*proxy);
  }
  auto fail_after_control = [&](std::string message) {
    if (delegate->proxy) delegate->proxy->stop();
    exit_with_diagnostic(1, message);
  };
  if (configuration.egress_socket && !machine->socketDevices().empty()) {
    if (vzl::VirtioSocketDevice* device = machine->socketDevices().front()->asVirtio()) {
      auto egress = EgressProxy::create(**queue, *device, *configuration.egress_socket);
      if (!egress) fail_after_control(egress.error().message());
      delegate->egress = std::move(*egress);
    }
  }
  machine->setDelegate(delegate);

  machine->start([delegate](vzl::Result<void> started) {
    if (started) {
      diagnostic("zuzi started");
      return;
    }
    if (delegate->proxy) delegate->proxy->stop();
    exit_with_diagnostic(1, "start failed: " + started.error().message());
  });
  (*queue)->run();
  ::_exit(0);
}

}  // namespace
}  // namespace verdanook::vm_host

int main(int argc, char** argv) {
  verdanook::common::block_sigpipe_on_this_thread();
  return verdanook::common::run_guarded(verdanook::vm_host::kDiagnosticPrefix, 1,
                                        [&] { return verdanook::vm_host::run(argc, argv); });
}
