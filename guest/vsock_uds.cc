// Virtual sockets as Unix sockets in one directory (see vsock.h's primer).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/socket_io.h"
#include "common/unix_address.h"
#include "common/vsock_line.h"
#include "guest/limits.h"
#include "guest/vsock.h"

namespace verdanook::guest::vsock {
namespace {

using common::IoError;
using common::UniqueFd;
using common::vsock_line::kWaitSeconds;
using common::vsock_line::parse_line;
using common::vsock_line::read_line;
using common::vsock_line::set_receive_timeout;

// Outgoing connections take their own advertised port from a counter that starts here and rises by
// one per connect call.
constexpr uint32_t kFirstGuestPort = 49152;

// An unset or empty VZL_VSOCK_DIR falls back to the default directory.
std::string directory() {
  const char* dir = std::getenv("VZL_VSOCK_DIR");
  return dir && *dir ? dir : "/run/vzl/vsock";
}

// For example, side 'g' and port 5000 under the default directory give /run/vzl/vsock/g5000.sock.
// Any failure from common::unix_address is passed through.
std::expected<common::UnixAddress, IoError> address(char side, uint32_t port) {
  return common::unix_address(directory() + "/" + side + std::to_string(port) + ".sock");
}

// The error detail is dropped, and each caller substitutes its own code.
bool send_all(int fd, std::string_view data) { return common::send_all(fd, data).has_value(); }

}  // namespace

// bind fails with EADDRINUSE when any file already sits at the path, a leftover socket included;
// nothing here removes it.
std::expected<Listener, IoError> Listener::bind_any(uint32_t port) {
  auto addr = address('g', port);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IoError::last());
  if (::bind(fd.get(), addr->get(), addr->size()) != 0) return std::unexpected(IoError::last());
  if (::listen(fd.get(), kListenBacklog) != 0) return std::unexpected(IoError::last());
  Listener listener(std::move(fd), port);
  return listener;
}

// Only a failing accept4 is returned. Any later per-connection failure (credentials, handshake,
// reply) drops that connection and waits for the next.
std::expected<Accepted, IoError> Listener::accept() {
  for (;;) {
    UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return std::unexpected(IoError::last());
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) continue;
    // A visible pid means a peer inside this pid namespace, which is returned as local at once,
    // with no handshake read or answered.
    if (cred.pid != 0) return Accepted{std::move(conn), Peer{kLocalCid, 0}};
    // A host whose handshake fails never became a connection: keep waiting.
    if (set_receive_timeout(conn.get(), kWaitSeconds) != 0) continue;
    auto line = read_line(conn.get());
    if (!line) continue;
    auto host_port = parse_line(*line, "CONNECT");
    // The timeout is cleared before handing the stream over, so later reads block without a limit.
    if (!host_port || set_receive_timeout(conn.get(), 0) != 0) continue;
    // The answer names port_, the listening port, as in "OK 5000\n".
    if (!send_all(conn.get(), ok_line(port_))) continue;
    return Accepted{std::move(conn), Peer{kHostCid, *host_port}};
  }
}

uint32_t host_cid() { return kHostCid; }

std::expected<UniqueFd, IoError> connect(uint32_t cid, uint32_t port) {
  static std::atomic<uint32_t> next_port{kFirstGuestPort};
  // Any cid other than kHostCid maps to a guest port file.
  auto addr = address(cid == kHostCid ? 'h' : 'g', port);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IoError::last());
  if (::connect(fd.get(), addr->get(), addr->size()) != 0) {
    // errno is saved before anything else can overwrite it.
    int e = errno;
    // Nothing listening on a vsock port reads as a reset, as on a real device.
    if (e == ENOENT || e == ECONNREFUSED) e = ECONNRESET;
    return std::unexpected(IoError::from_errno(e));
  }
  // Each call takes a distinct own port, which is sent in its CONNECT line.
  uint32_t own_port = next_port.fetch_add(1);
  if (!send_all(fd.get(), connect_line(own_port))) return std::unexpected(IoError::from_errno(ECONNRESET));
  if (set_receive_timeout(fd.get(), kWaitSeconds) != 0) return std::unexpected(IoError::last());
  // Cleared so that only a receive timeout (EAGAIN or EWOULDBLOCK) maps to ETIMEDOUT, while any
  // other end, end of input included, reads as ECONNRESET.
  errno = 0;
  auto line = read_line(fd.get());
  if (!line) {
    int e = errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : ECONNRESET;
    return std::unexpected(IoError::from_errno(e));
  }
  // The parsed port must equal the port dialed. For example, "OK 9\n" for port 5001, or a line
  // that is not OK at all, is a refusal and gives ECONNRESET.
  if (parse_line(*line, "OK") != port) return std::unexpected(IoError::from_errno(ECONNRESET));
  // Cleared so the returned stream blocks on reads without a limit.
  if (set_receive_timeout(fd.get(), 0) != 0) return std::unexpected(IoError::last());
  return fd;
}

}  // namespace verdanook::guest::vsock
