// One bridged connection between a host Unix stream socket (`client`) and
// a virtual-socket connection into the moon: bytes pass unchanged both
// ways, each direction copied by a blocking loop on the global pool.
//
// Lifetime: start() --> two copy loops --> both returned --> on the main
// queue: close client, close the connection, run the completion.
//
// Descriptors are closed only on the main queue after both loops have
// returned, so shutdown() (main queue) never reaches a descriptor number
// that was closed and reused meanwhile.
#pragma once

#include <functional>
#include <memory>

#include "common/unique_fd.h"
#include "vm-host/vzl/dispatch.h"
#include "vm-host/vzl/virtual_machine.h"

namespace verdanook::vm_host {

class SocketBridge : public std::enable_shared_from_this<SocketBridge> {
 public:
  SocketBridge(common::UniqueFd client, std::shared_ptr<vzl::VirtioSocketConnection> connection);
  SocketBridge(const SocketBridge&) = delete;
  SocketBridge& operator=(const SocketBridge&) = delete;

  // Makes both descriptors blocking and starts the two copy loops. The
  // completion runs once on `queue` after both loops have ended and both
  // ends are closed. Main queue; once.
  void start(vzl::dispatch::MainQueue& queue, std::function<void()> completion);

  // Shuts both descriptors down in both directions, which ends both loops.
  // Main queue; harmless after the bridge has ended.
  void shutdown();

  // One direction: copies `source` to `destination` with one 64 KiB
  // buffer. End of input half-closes `destination` for writing, so the
  // other direction keeps flowing; a read or write error (a write taking
  // nothing included) shuts both down both ways. Blocking; any thread.
  static void forward(int source, int destination);

 private:
  common::UniqueFd client_;
  std::shared_ptr<vzl::VirtioSocketConnection> connection_;
  bool closed_ = false;  // main queue
};

}  // namespace verdanook::vm_host
