// The control path: the VM host listens on the host control socket and
// bridges each accepted client to virtual-socket port 5000 in the moon,
// where the guest agent carries it on to the guest control socket.
//
// Connections: at most 16 at once, counting live bridges and connects to
// the moon still in flight. A client that arrives beyond that, or while the
// moon is not running, is closed without a byte. A failed connect to the
// moon closes its client and prints nothing. So is a client that comes
// while the VM host has no descriptor left for it.
//
// Threads: create() on any thread; everything else, accepting and the
// bookkeeping of bridges and pending connects included, on the machine's
// main queue, so none of it needs a lock. Handlers hold the proxy weakly.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>

#include "common/unique_fd.h"
#include "vm-host/socket_bridge.h"
#include "vm-host/vzl/dispatch.h"
#include "vm-host/vzl/virtual_machine.h"
#include "vm-host/zuzi_error.h"

namespace verdanook::vm_host {

class SocketProxy : public std::enable_shared_from_this<SocketProxy> {
 public:
  // In this order: checks the path ("Control socket path must be absolute
  // and shorter than 104 bytes") and its parent directory (its attributes'
  // error as it is; "Control socket parent must be private and owned by
  // this user"), creates the socket ("Cannot create the moon control
  // socket"), binds it without removing what is at the path and with mode
  // 0600 from the start, set on the socket before the bind rather than on
  // the path after it ("Cannot bind the moon control socket: " + the
  // system's text), records its inode, listens and makes it non-blocking
  // (on failure the file is removed: "Cannot configure the moon control
  // socket"), then accepts on the machine's main queue.
  static std::expected<std::shared_ptr<SocketProxy>, HostError> create(std::shared_ptr<vzl::VirtualMachine> machine,
                                                                       std::string path);
  ~SocketProxy();
  SocketProxy(const SocketProxy&) = delete;
  SocketProxy& operator=(const SocketProxy&) = delete;

  // Stops accepting, shuts down every live bridge without waiting for it,
  // and removes the socket file only while it is still the one created
  // here. At most once; later calls do nothing. Main queue.
  void stop();

  // Live bridges and connects in flight (main queue; for tests).
  size_t connection_count() const { return connections_.size(); }
  size_t pending_count() const { return pending_; }

  // Private to create(); public for std::make_shared.
  SocketProxy(std::shared_ptr<vzl::VirtualMachine> machine, std::string path, dev_t device, ino_t inode);

 private:
  void accept_pass();
  void connected(common::UniqueFd client, vzl::Result<std::shared_ptr<vzl::VirtioSocketConnection>> connection);
  vzl::VirtioSocketDevice* socket_device() const;

  std::shared_ptr<vzl::VirtualMachine> machine_;
  std::string path_;
  int descriptor_ = -1;  // closed by the source's cancel handler
  dev_t device_;
  ino_t inode_;
  std::shared_ptr<vzl::dispatch::ReadSource> source_;
  std::map<uint64_t, std::shared_ptr<SocketBridge>> connections_;
  uint64_t nextKey_ = 0;
  size_t pending_ = 0;
  bool stopped_ = false;
  // Given up to take a client when no other descriptor is left (see
  // accept_pass).
  common::UniqueFd spare_;
};

}  // namespace verdanook::vm_host
