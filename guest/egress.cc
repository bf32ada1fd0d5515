// Egress mode: guest programs' loopback TCP connections to the host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "guest/bridge.h"
#include "guest/diagnostic.h"
#include "guest/limits.h"
#include "guest/thread.h"
#include "guest/transport.h"
#include "guest/vsock.h"

namespace verdanook::guest::egress {
namespace {

using common::IoError;
using common::UniqueFd;

// Binds the loopback address only, so the listener is reachable just from programs on this
// machine; each failing step returns its own errno, and fd closes the socket on every early
// return.
std::expected<UniqueFd, IoError> listen_loopback(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IoError::last());
  // A restart must not fail on connections still in TIME_WAIT.
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return std::unexpected(IoError::last());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(IoError::last());
  if (::listen(fd.get(), kListenBacklog) != 0) return std::unexpected(IoError::last());
  return fd;
}

// Runs on its own detached thread: it opens a vsock stream to the host's egress port and hands
// both streams to bridge::forward, printing and otherwise absorbing either failure. The count is
// given back last on every path, so a slot frees only once the connection is over.
void egress_connection(UniqueFd conn, std::atomic<int>& active) {
  auto host = vsock::connect(vsock::host_cid(), kHostEgressPort);
  if (!host) {
    // Closes the guest client's socket at once when the host cannot be reached, so the client sees
    // its connection end.
    conn.reset();
    print_line(kZuziPrefix, "egress connection ended: " + error_text(host.error()));
  } else if (auto r = bridge::forward(std::move(conn), std::move(*host)); !r) {
    print_line(kZuziPrefix, "egress connection ended: " + error_text(r.error()));
  }
  active.fetch_sub(1);
}

}  // namespace

TransportError run(uint16_t port) {
  // Static, so it outlives every detached worker that holds a reference to it and decrements it.
  static std::atomic<int> active{0};
  auto listener = listen_loopback(port);
  if (!listener) return {TransportError::Kind::Listen, listener.error()};
  for (;;) {
    // Close-on-exec, so no accepted socket reaches a spawned child.
    UniqueFd conn(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EINTR) continue;
      // On a descriptor shortage, waits kDescriptorShortagePause (50 ms) and tries again, leaving
      // pending clients in the backlog; other errors end run with Kind::Accept.
      if (waits_for_resources(errno)) {
        std::this_thread::sleep_for(kDescriptorShortagePause);
        continue;
      }
      return {TransportError::Kind::Accept, IoError::last()};
    }
    // When try_raise refuses, conn goes out of scope on continue and the client's socket is closed
    // unserved.
    if (!try_raise(active, kMaxEgressConnections)) continue;
    // The socket sits behind a shared_ptr so the lambda stays copyable although UniqueFd only
    // moves.
    auto started = start_detached("zuzi-egress", [c = std::make_shared<UniqueFd>(std::move(conn))]() mutable {
      egress_connection(std::move(*c), active);
    });
    if (!started) {
      // Gives back the count this connection took before run reports the failed start.
      active.fetch_sub(1);
      return {TransportError::Kind::Start, started.error()};
    }
  }
}

}  // namespace verdanook::guest::egress
