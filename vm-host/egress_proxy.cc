/*
 * Serves port kEgressPort on the virtio socket device as the listener's delegate. create checks
 * the path and registers the listener. Each accepted guest connection is paired with a new
 * non-blocking Unix stream connection to the egress socket, and the pair is held in a
 * SocketBridge. Bridges live in a map under increasing keys. Each bridge's end callback, run on
 * the main queue, erases its own entry, and connection_count and stop read that same map.
 */
#include "vm-host/egress_proxy.h"

#include <sys/socket.h>

#include "common/unix_address.h"
#include "vm-host/constants.h"
#include "vm-host/socket_path.h"

namespace verdanook::vm_host {

EgressProxy::EgressProxy(vzl::dispatch::MainQueue& queue, std::string path)
    : queue_(queue), path_(std::move(path)), listener_(std::make_shared<vzl::VirtioSocketListener>()) {}

std::expected<std::shared_ptr<EgressProxy>, ZuziError> EgressProxy::create(vzl::dispatch::MainQueue& queue,
                                                                           vzl::VirtioSocketDevice& device,
                                                                           std::string path) {
  if (!is_usable_socket_path(path)) {
    return std::unexpected(ZuziError::invalid_configuration("Invalid egress socket path"));
  }
  auto proxy = std::make_shared<EgressProxy>(queue, std::move(path));
  // The delegate is set before the listener is registered on the device, so the listener already
  // has its delegate when it is registered.
  proxy->listener_->delegate = proxy;
  device.setSocketListener(proxy->listener_, kEgressPort);
  return proxy;
}

bool EgressProxy::shouldAcceptNewConnection(vzl::VirtioSocketListener&,
                                            std::shared_ptr<vzl::VirtioSocketConnection> connection,
                                            vzl::VirtioSocketDevice&) {
  // This counts live bridges only, so once one ends and its entry is erased, a new connection can
  // take its place.
  if (connections_.size() >= kMaxEgressConnections) return false;
  // SOCK_NONBLOCK makes connect fail at once on a full backlog instead of holding the main queue.
  // A refused connection leaves the map untouched.
  common::UniqueFd egress(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!egress) return false;
  // A Unix connect either completes at once or fails (EAGAIN when the
  // server's backlog is full); it never stays in progress.
  const auto address = common::unix_address(path_);
  if (!address || ::connect(egress.get(), address->get(), address->size()) != 0) return false;

  // Keys only increase, so each callback erases exactly its own bridge even after others ended and
  // were removed.
  const uint64_t key = nextKey_++;
  auto bridge = std::make_shared<SocketBridge>(std::move(egress), std::move(connection));
  connections_.emplace(key, bridge);
  // The callback holds a weak pointer so that a bridge never keeps the proxy alive. If the proxy
  // is already gone, there is nothing to erase.
  std::weak_ptr<EgressProxy> weak = weak_from_this();
  bridge->start(queue_, [weak, key] {
    if (auto self = weak.lock()) self->connections_.erase(key);
  });
  return true;
}

void EgressProxy::stop() {
  // Entries are not erased here; each one goes when its bridge's end callback runs.
  for (auto& [key, bridge] : connections_) bridge->shutdown();
}

}  // namespace verdanook::vm_host
