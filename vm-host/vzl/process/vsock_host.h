// The host's side of a process moon's virtual sockets: Unix sockets in the
// moon's /run/vzl/vsock (`directory` names it through its descriptor), with
// the handshake of guest/vsock.h (whose primer this follows;
// common/vsock_line.h has the lines).
//   host -> guest port P: connect <dir>/g<P>.sock, "CONNECT <host port>\n",
//                         wait for "OK <P>\n"
//   guest -> host port P: listen on <dir>/h<P>.sock; per connection read
//                         "CONNECT <guest port>\n", then answer "OK <P>\n"
//                         to accept or close to refuse
// Each wait for a line lasts at most vsock_line::kWaitSeconds. The calls
// block; run them off the main queue.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace verdanook::vzl::process {

// A connection to guest `port`, the handshake done (blocking, close-on-exec).
// Nothing listening fails with the system's error (ENOENT, ECONNREFUSED); a
// guest that closes or says something else, with ECONNRESET; one that stays
// silent, with ETIMEDOUT.
std::expected<common::UniqueFd, common::IoError> connect_guest(const std::string& directory, uint32_t port,
                                                                uint32_t host_port);

// The listening socket of host `port` (close-on-exec, non-blocking).
std::expected<common::UniqueFd, common::IoError> listen_host(const std::string& directory, uint32_t port);

// The guest's port from a new connection's "CONNECT" line.
std::expected<uint32_t, common::IoError> read_guest_hello(int fd);
// Accepts the connection: "OK <port>\n", and no receive timeout from then on.
std::expected<void, common::IoError> accept_guest(int fd, uint32_t port);

}  // namespace verdanook::vzl::process
