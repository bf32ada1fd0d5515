// The egress path: each connection a moon program opens to host port 5001
// is bridged to a new connection to the host egress socket, which an
// outside program serves. At most 64 bridges at once; a connection beyond
// that, or one the egress socket does not take at once, is refused (the
// moon sees a reset) and nothing is printed.
//
// The connect to the egress socket never waits: a server whose backlog is
// full refuses the moon's connection rather than stall the main queue, on
// which every control client, connect completion and the delegate's stop
// also run.
//
// Threads: the machine's main queue for everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>

#include "vm-host/socket_bridge.h"
#include "vm-host/vzl/dispatch.h"
#include "vm-host/vzl/virtual_machine.h"
#include "vm-host/zuzi_error.h"

namespace verdanook::vm_host {

class EgressProxy : public vzl::VirtioSocketListenerDelegate, public std::enable_shared_from_this<EgressProxy> {
 public:
  // Checks the path ("Invalid egress socket path"; whether anything listens
  // there is not looked at) and registers the proxy's listener on `device`
  // for port 5001. Bridges report their end on `queue`.
  static std::expected<std::shared_ptr<EgressProxy>, ZuziError> create(vzl::dispatch::MainQueue& queue,
                                                                       vzl::VirtioSocketDevice& device,
                                                                       std::string path);

  bool shouldAcceptNewConnection(vzl::VirtioSocketListener& listener,
                                 std::shared_ptr<vzl::VirtioSocketConnection> connection,
                                 vzl::VirtioSocketDevice& device) override;

  // Shuts down every live bridge in both directions; the listener stays.
  void stop();

  size_t connection_count() const { return connections_.size(); }

  // Private to create(); public for std::make_shared.
  EgressProxy(vzl::dispatch::MainQueue& queue, std::string path);

 private:
  vzl::dispatch::MainQueue& queue_;
  std::string path_;
  std::shared_ptr<vzl::VirtioSocketListener> listener_;
  std::map<uint64_t, std::shared_ptr<SocketBridge>> connections_;
  uint64_t nextKey_ = 0;
};

}  // namespace verdanook::vm_host
