/*
 * Builds a virtual machine from a configuration and a backend, with one socket device per
 * configured entry, and all devices share the one backend machine. start moves the state from
 * stopped to starting. The backend's completion then moves it to running or error, unless the
 * guest has already stopped. Backend callbacks set the state first and then notify a delegate that
 * is held weakly.
 */
#include "vm-host/vzl/virtual_machine.h"

#include "vm-host/vzl/backend.h"

namespace verdanook::vzl {

void VirtioSocketDevice::connectToPort(uint32_t port, ConnectCompletion completion) {
  backend_->connect(port, std::move(completion));
}

void VirtioSocketDevice::setSocketListener(std::shared_ptr<VirtioSocketListener> listener, uint32_t port) {
  // listeners_ keeps the listener alive. The backend's accept callback holds only weak pointers,
  // so a listener that has been removed or replaced refuses the connection by returning false.
  std::weak_ptr<VirtioSocketListener> weakListener = listener;
  listeners_[port] = std::move(listener);
  backend_->listen(port, [weakDevice = weak_from_this(), weakListener](std::shared_ptr<VirtioSocketConnection> c) {
    auto device = weakDevice.lock();
    auto held = weakListener.lock();
    if (!device || !held) return false;
    auto delegate = held->delegate.lock();
    // A listener with no live delegate also refuses.
    if (!delegate) return false;
    return delegate->shouldAcceptNewConnection(*held, std::move(c), *device);
  });
}

void VirtioSocketDevice::removeSocketListener(uint32_t port) {
  listeners_.erase(port);
  backend_->unlisten(port);
}

VirtualMachine::VirtualMachine(VirtualMachineConfiguration configuration, dispatch::MainQueue& queue)
    : configuration_(std::move(configuration)), queue_(queue) {}

VirtualMachine::~VirtualMachine() = default;

std::shared_ptr<VirtualMachine> VirtualMachine::make(VirtualMachineConfiguration configuration,
                                                     dispatch::MainQueue& queue, std::shared_ptr<Backend> backend) {
  // weak_from_this yields a live pointer only once a shared_ptr owns the object, so the backend
  // machine is made here and not in the constructor.
  auto machine = std::make_shared<VirtualMachine>(std::move(configuration), queue);
  machine->backend_ = backend->makeMachine(machine->configuration_, queue, machine->weak_from_this());
  for (size_t i = 0; i < machine->configuration_.socketDevices.size(); ++i) {
    machine->socketDevices_.push_back(std::make_shared<VirtioSocketDevice>(machine->backend_));
  }
  return machine;
}

void VirtualMachine::start(std::function<void(Result<void>)> completion) {
  if (state_ != VirtualMachineState::stopped) {
    // The refusal is posted to the queue rather than called here, so the caller's completion never
    // runs inside start.
    queue_.post([completion = std::move(completion)] {
      completion(std::unexpected(Error("Invalid virtual machine state transition.")));
    });
    return;
  }
  state_ = VirtualMachineState::starting;
  backend_->start([weak = weak_from_this(), completion = std::move(completion)](Result<void> result) {
    if (auto machine = weak.lock()) {
      // A guest that ended while starting already moved the state on.
      if (machine->state_ == VirtualMachineState::starting) {
        machine->state_ = result ? VirtualMachineState::running : VirtualMachineState::error;
      }
    }
    // The completion runs even if the machine is already gone.
    completion(std::move(result));
  });
}

void VirtualMachine::backendGuestDidStop() {
  // The state changes before the delegate hears of it, so the delegate sees stopped.
  state_ = VirtualMachineState::stopped;
  if (auto delegate = delegate_.lock()) delegate->guestDidStopVirtualMachine(*this);
}

void VirtualMachine::backendDidStopWithError(Error error) {
  state_ = VirtualMachineState::error;
  if (auto delegate = delegate_.lock()) delegate->virtualMachineDidStopWithError(*this, error);
}

}  // namespace verdanook::vzl
