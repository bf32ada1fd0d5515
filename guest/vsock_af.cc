// Virtual sockets on the real AF_VSOCK device (production build only).
#include <linux/vm_sockets.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cerrno>

#include "common/test_guest.h"
#include "guest/limits.h"
#include "guest/vsock.h"

// The loopback test build sets this to 1 (see host_cid in vsock.h).
#ifndef ZUZI_HOST_CID
#define ZUZI_HOST_CID 2
#endif

namespace verdanook::guest::vsock {

using common::IoError;
using common::UniqueFd;

#if ZUZI_HOST_CID != 2
namespace {
// A test build connects to its own context's ports and trusts them as the
// host: it runs only inside the QEMU test guest, never on a machine whose
// vsock peer is a real host. Checked before main, so no option gets past it.
[[maybe_unused]] const bool in_test_guest = [] {
  if (!common::test_guest::running_in_test_guest()) {
    static constexpr char line[] =
        "verdanook-moon: this test build runs only inside the QEMU test guest (vzl.testguest=1)\n";
    (void)!::write(STDERR_FILENO, line, sizeof line - 1);
    ::_exit(1);
  }
  return true;
}();
}  // namespace
#endif

uint32_t host_cid() { return ZUZI_HOST_CID; }

static sockaddr_vm vm_address(uint32_t cid, uint32_t port) {
  sockaddr_vm addr{};
  addr.svm_family = AF_VSOCK;
  addr.svm_cid = cid;
  addr.svm_port = port;
  return addr;
}

std::expected<Listener, IoError> Listener::bind_any(uint32_t port) {
  UniqueFd fd(::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IoError::last());
  sockaddr_vm addr = vm_address(VMADDR_CID_ANY, port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(IoError::last());
  if (::listen(fd.get(), kListenBacklog) != 0) return std::unexpected(IoError::last());
  Listener listener(std::move(fd), port);
  return listener;
}

std::expected<Accepted, IoError> Listener::accept() {
  sockaddr_vm peer{};
  socklen_t len = sizeof peer;
  UniqueFd conn(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
  if (!conn) return std::unexpected(IoError::last());
  return Accepted{std::move(conn), Peer{peer.svm_cid, peer.svm_port}};
}

std::expected<UniqueFd, IoError> connect(uint32_t cid, uint32_t port) {
  UniqueFd fd(::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IoError::last());
  sockaddr_vm addr = vm_address(cid, port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(IoError::last());
  return fd;
}

}  // namespace verdanook::guest::vsock
