// A virtual machine, its delegate and its virtual-socket device, shaped like
// the platform framework's.
//
// Threads: a VirtualMachine serves the MainQueue it was made with. Every
// call below is made on that queue's thread, and every completion and
// delegate callback arrives there. The backend underneath (backend.h) does
// the actual work.
//
// States:   stopped --start--> starting --ok--> running --guest stops--> stopped
//                                       \--failed--> error     \--guest fails--> error
// start() in any state but stopped completes at once with an error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "common/unique_fd.h"
#include "vm-host/vzl/configuration.h"
#include "vm-host/vzl/dispatch.h"
#include "vm-host/vzl/error.h"

namespace verdanook::vzl {

class Backend;
class MachineBackend;
class VirtualMachine;
class VirtioSocketDevice;

enum class VirtualMachineState { stopped, running, paused, error, starting, pausing, resuming, stopping };

// The two ways a guest ends. The machine holds its delegate weakly.
class VirtualMachineDelegate {
 public:
  virtual ~VirtualMachineDelegate() = default;
  // The guest powered off or rebooted.
  virtual void guestDidStopVirtualMachine(VirtualMachine& machine) = 0;
  // The guest ended any other way (it crashed, its init died).
  virtual void virtualMachineDidStopWithError(VirtualMachine& machine, const Error& error) = 0;
};

// One virtual-socket connection: a connected stream descriptor whose other
// end is in the guest. The connection owns the descriptor; close() (or the
// last reference going away) closes it.
class VirtioSocketConnection {
 public:
  VirtioSocketConnection(common::UniqueFd fd, uint32_t sourcePort, uint32_t destinationPort)
      : fd_(std::move(fd)), sourcePort_(sourcePort), destinationPort_(destinationPort) {}

  // -1 once closed.
  int fileDescriptor() const { return fd_.get(); }
  uint32_t sourcePort() const { return sourcePort_; }
  uint32_t destinationPort() const { return destinationPort_; }
  void close() { fd_.reset(); }

 private:
  common::UniqueFd fd_;
  uint32_t sourcePort_;
  uint32_t destinationPort_;
};

class VirtioSocketListener;

class VirtioSocketListenerDelegate {
 public:
  virtual ~VirtioSocketListenerDelegate() = default;
  // Whether to take a guest's new connection to the listener's port. On
  // yes the delegate owns `connection`; on no the device refuses it and the
  // guest sees a reset. On the main queue.
  virtual bool shouldAcceptNewConnection(VirtioSocketListener& listener,
                                         std::shared_ptr<VirtioSocketConnection> connection,
                                         VirtioSocketDevice& device) = 0;
};

// A listener is only its delegate, held weakly: with no delegate left,
// every connection is refused.
class VirtioSocketListener {
 public:
  std::weak_ptr<VirtioSocketListenerDelegate> delegate;
};

// A machine's socket device; only the virtio kind exists. Callers that need
// it check the kind with asVirtio().
class SocketDevice {
 public:
  virtual ~SocketDevice() = default;
  virtual VirtioSocketDevice* asVirtio() { return nullptr; }
};

using ConnectCompletion = std::function<void(Result<std::shared_ptr<VirtioSocketConnection>>)>;

class VirtioSocketDevice final : public SocketDevice, public std::enable_shared_from_this<VirtioSocketDevice> {
 public:
  VirtioSocketDevice* asVirtio() override { return this; }

  // Connects to `port` in the guest. The completion runs once, on the main
  // queue, with the connection or the error (nothing listening, machine not
  // running).
  void connectToPort(uint32_t port, ConnectCompletion completion);
  // Sends the guest's connections to host port `port` to `listener`'s
  // delegate, replacing any listener on that port.
  void setSocketListener(std::shared_ptr<VirtioSocketListener> listener, uint32_t port);
  void removeSocketListener(uint32_t port);

  // Made by VirtualMachine.
  explicit VirtioSocketDevice(std::shared_ptr<MachineBackend> backend) : backend_(std::move(backend)) {}

 private:
  std::shared_ptr<MachineBackend> backend_;
  std::map<uint32_t, std::shared_ptr<VirtioSocketListener>> listeners_;
};

// What the backend reports about the guest, on the main queue.
class MachineEvents {
 public:
  virtual ~MachineEvents() = default;
  virtual void backendGuestDidStop() = 0;
  virtual void backendDidStopWithError(Error error) = 0;
};

class VirtualMachine final : public MachineEvents, public std::enable_shared_from_this<VirtualMachine> {
 public:
  // A machine in the stopped state; `configuration` is expected to have
  // passed validate(). Nothing runs until start().
  static std::shared_ptr<VirtualMachine> make(VirtualMachineConfiguration configuration, dispatch::MainQueue& queue,
                                              std::shared_ptr<Backend> backend);
  ~VirtualMachine() override;

  VirtualMachineState state() const { return state_; }
  bool canStart() const { return state_ == VirtualMachineState::stopped; }
  // Boots the guest. The completion runs once on the main queue: success
  // once the guest runs, else the error (the state is then error).
  void start(std::function<void(Result<void>)> completion);

  // One per configured socket device, in configuration order.
  const std::vector<std::shared_ptr<SocketDevice>>& socketDevices() const { return socketDevices_; }
  const VirtualMachineConfiguration& configuration() const { return configuration_; }
  dispatch::MainQueue& queue() const { return queue_; }

  void setDelegate(std::weak_ptr<VirtualMachineDelegate> delegate) { delegate_ = std::move(delegate); }

  // MachineEvents, for the backend only.
  void backendGuestDidStop() override;
  void backendDidStopWithError(Error error) override;

  // Private to make(); public for std::make_shared.
  VirtualMachine(VirtualMachineConfiguration configuration, dispatch::MainQueue& queue);

 private:
  VirtualMachineConfiguration configuration_;
  dispatch::MainQueue& queue_;
  std::shared_ptr<MachineBackend> backend_;
  std::vector<std::shared_ptr<SocketDevice>> socketDevices_;
  std::weak_ptr<VirtualMachineDelegate> delegate_;
  VirtualMachineState state_ = VirtualMachineState::stopped;
};

}  // namespace verdanook::vzl
