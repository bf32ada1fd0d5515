/*
 * Runs the guest agent's control transport. It accepts connections on a virtual-socket listener,
 * keeps only those from the host context, and bridges each one to a fresh Unix-socket connection
 * to the control socket on its own detached thread. A process-wide atomic counter caps live
 * bridges at kMaxControlConnections. The accept loop raises it before starting a thread, and the
 * thread lowers it once its bridge ends, whether it failed or not. transport::run takes egress
 * mode instead when an egress port was given.
 */
#include "guest/transport.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "common/unix_address.h"
#include "guest/bridge.h"
#include "guest/diagnostic.h"
#include "guest/limits.h"
#include "guest/thread.h"
#include "guest/vsock.h"

namespace verdanook::guest {

std::string TransportError::message() const {
  const char* head = "";
  switch (kind) {
    case Kind::Listen: head = "cannot listen for planet control connections: "; break;
    case Kind::Accept: head = "cannot accept a planet control connection: "; break;
    case Kind::Start: head = "cannot start the control transport: "; break;
  }
  return head + error_text(cause);
}

// EINTR is handled separately by the caller; any other accept error ends the loop.
bool waits_for_resources(int code) { return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM; }

// On failure compare_exchange_weak reloads current, so the limit is checked again against the
// latest value. For example, with limit 16 and the counter at 15, two racing callers see one of
// them move it to 16 while the other sees 16 and returns false.
bool try_raise(std::atomic<int>& counter, int limit) {
  int current = counter.load();
  do {
    if (current >= limit) return false;
  } while (!counter.compare_exchange_weak(current, current + 1));
  return true;
}

namespace {

// One host connection, bridged to a new connection to the control socket.
void control_connection(common::UniqueFd conn, const std::string& path, std::atomic<int>& active) {
  auto unix_conn = [&]() -> std::expected<common::UniqueFd, common::IoError> {
    common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(common::IoError::last());
    auto addr = common::unix_address(path);
    if (!addr) return std::unexpected(addr.error());
    if (::connect(fd.get(), addr->get(), addr->size()) != 0) return std::unexpected(common::IoError::last());
    return fd;
  }();
  if (!unix_conn) {
    // The host stream is closed before the line is printed, so the host sees end of input without
    // waiting on the print.
    conn.reset();
    print_line(kZuziPrefix, "control connection ended: " + error_text(unix_conn.error()));
  } else if (auto r = bridge::forward(std::move(conn), std::move(*unix_conn)); !r) {
    print_line(kZuziPrefix, "control connection ended: " + error_text(r.error()));
  }
  // Reached on every path, so each slot taken by try_raise is given back exactly once.
  active.fetch_sub(1);
}

TransportError run_control(const ZuziOptions& options) {
  // Static so that detached threads, which can outlive any call, still refer to a live counter.
  static std::atomic<int> active{0};
  auto listener = vsock::Listener::bind_any(options.port);
  if (!listener) return {TransportError::Kind::Listen, listener.error()};
  for (;;) {
    auto accepted = listener->accept();
    if (!accepted) {
      if (accepted.error().code == EINTR) continue;
      if (waits_for_resources(accepted.error().code)) {
        std::this_thread::sleep_for(kDescriptorShortagePause);
        continue;
      }
      return {TransportError::Kind::Accept, accepted.error()};
    }
    // A non-host peer's stream is closed when accepted goes out of scope at the end of this
    // iteration.
    if (accepted->peer.cid != vsock::host_cid()) continue;  // closed unread
    // At the cap the connection is dropped the same way: the host gets end of input and no data.
    if (!try_raise(active, kMaxControlConnections)) continue;
    // std::function needs a copyable callable, and UniqueFd only moves, so the stream is held in a
    // shared_ptr that the lambda moves out of.
    auto started = start_detached(
        "planet-control", [conn = std::make_shared<common::UniqueFd>(std::move(accepted->stream)),
                           path = options.socket]() mutable { control_connection(std::move(*conn), path, active); });
    if (!started) {
      // No thread will run to give back the reserved slot, so it is returned here.
      active.fetch_sub(1);
      return {TransportError::Kind::Start, started.error()};
    }
  }
}

}  // namespace

namespace transport {
TransportError run(const ZuziOptions& options) {
  if (options.egress_listen) return egress::run(*options.egress_listen);
  return run_control(options);
}
}  // namespace transport

}  // namespace verdanook::guest
