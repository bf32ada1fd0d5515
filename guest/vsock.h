// The guest agent's virtual-socket calls: listen on a port of this moon,
// accept with the peer's context identifier, connect to a port of a context.
//
// Two builds implement this header, chosen at link time:
//  - vsock_af.cc (verdanook-zuzi): AF_VSOCK. Never run on a development or
//    CI machine: that machine's own vsock peer belongs to its host.
//  - vsock_uds.cc (verdanook-zuzi-uds, tests and the process moon): Unix
//    sockets standing in for virtual-socket ports.
//
// Unix-socket transport (the VM host's process backend speaks the same):
//  - All ports live in one directory V: $VZL_VSOCK_DIR, else /run/vzl/vsock.
//    The host side keeps V private (0700).
//  - Guest port P (host -> guest): the guest listens on V/g<P>.sock. The host
//    connects and writes "CONNECT <host-port>\n"; the guest answers
//    "OK <P>\n" and from then on the socket is the byte stream.
//  - Host port P (guest -> host): the host listens on V/h<P>.sock. The guest
//    connects and writes "CONNECT <guest-port>\n"; the host answers
//    "OK <P>\n" to accept, or closes to refuse. The guest reports a refusal
//    (end of input before "OK", or nothing listening) as ECONNRESET, which
//    is what a real vsock refusal gives.
//  - Ports are decimal, lines are at most 32 bytes, each side waits at most
//    5 s for the other's line.
//  - Peer identity: the host runs outside the moon's pid namespace, so
//    SO_PEERCRED shows the guest a pid of 0; that peer is the host (context
//    2). A peer with a visible pid is inside the moon (context 1), and gets
//    no handshake: the guest agent closes it unread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/vsock_line.h"

namespace verdanook::guest::vsock {

struct Peer {
  uint32_t cid = 0;
  uint32_t port = 0;
};

struct Accepted {
  common::UniqueFd stream;  // close-on-exec, blocking
  Peer peer;
};

class Listener {
 public:
  // Listens at any local context identifier on `port`.
  static std::expected<Listener, common::IoError> bind_any(uint32_t port);

  // Blocks for the next connection. An interrupted wait is the error EINTR
  // (the caller retries). Called from one thread.
  std::expected<Accepted, common::IoError> accept();

  int fd() const { return fd_.get(); }
  uint32_t port() const { return port_; }

 private:
  Listener(common::UniqueFd fd, uint32_t port) : fd_(std::move(fd)), port_(port) {}
  common::UniqueFd fd_;
  uint32_t port_;
};

// The context identifier this build takes for the host: kHostCid, except in
// the loopback test build (verdanook-zuzi-loopback), whose host is its own
// guest's loopback context, so that the whole agent can be tested inside the
// QEMU test guest.
uint32_t host_cid();

// Connects to `port` of context `cid`. Blocking; thread-safe.
std::expected<common::UniqueFd, common::IoError> connect(uint32_t cid, uint32_t port);

// The Unix-socket build's handshake lines (common/vsock_line.h).
using common::vsock_line::connect_line;
using common::vsock_line::ok_line;

}  // namespace verdanook::guest::vsock
