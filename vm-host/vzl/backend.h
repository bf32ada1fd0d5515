// The seam under vzl: a backend makes the machine a configuration
// describes and runs it. The process's backend is named by VZL_BACKEND:
//   process  the guest as a process tree in its own namespaces, on the
//            host's own kernel
//   qemu     the guest as a QEMU virtual machine (qemu/qemu_backend.h)
// Unset, it is qemu where qemu-system-x86_64 is on PATH, else process.
// A new backend adds one MachineBackend and one row to the table in
// backend.cc. Test builds add their own rows (the scripted stand-in of
// fake/fake_backend.h, which the shipped program never links).
//
// A MachineBackend is made on the main queue and used only there; every
// completion it runs and every MachineEvents call it makes is posted to
// that queue, and never after its VirtualMachine is gone (it holds the
// events weakly).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "vm-host/vzl/configuration.h"
#include "vm-host/vzl/dispatch.h"
#include "vm-host/vzl/error.h"
#include "vm-host/vzl/virtual_machine.h"

namespace verdanook::vzl {

class MachineBackend {
 public:
  virtual ~MachineBackend() = default;

  // Boots the guest; `completion` runs once on the main queue. After a
  // success the backend reports the guest's end through its events.
  virtual void start(std::function<void(Result<void>)> completion) = 0;

  // Host side of the virtual sockets (only with a socket device).
  // Connects to guest `port`; the completion runs once on the main queue.
  virtual void connect(uint32_t port, ConnectCompletion completion) = 0;
  // Offers each guest connection to host `port` to `offer` on the main
  // queue; a false answer refuses it. Replaces an earlier offer on `port`.
  using Offer = std::function<bool(std::shared_ptr<VirtioSocketConnection>)>;
  virtual void listen(uint32_t port, Offer offer) = 0;
  virtual void unlisten(uint32_t port) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string_view name() const = 0;
  virtual std::shared_ptr<MachineBackend> makeMachine(const VirtualMachineConfiguration& configuration,
                                                      dispatch::MainQueue& queue,
                                                      std::weak_ptr<MachineEvents> events) = 0;
};

// The environment variable that names the backend.
inline constexpr std::string_view kBackendVariable = "VZL_BACKEND";

// One backend a build can name: the shipped ones in backend.cc, and those
// a test build adds.
struct BackendRow {
  std::string_view name;
  std::shared_ptr<Backend> (*make)();
};

// The backend called `name` among the shipped ones and `more`, or an error
// naming the known ones.
Result<std::shared_ptr<Backend>> backendNamed(std::string_view name, std::span<const BackendRow> more = {});
// The backend VZL_BACKEND names; unset or empty means defaultBackendName().
// Main thread (it reads the environment).
Result<std::shared_ptr<Backend>> backendFromEnvironment(std::span<const BackendRow> more = {});
// "qemu" when QEMU can be found on PATH, else "process".
std::string_view defaultBackendName();

}  // namespace verdanook::vzl
