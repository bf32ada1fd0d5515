// The host's side of a process moon's virtual sockets: Unix sockets in the
// moon's /run/vzl/vsock (`directory` is its descriptor), with the handshake
// of guest/vsock.h (whose primer this follows; common/vsock_line.h has the
// lines).
//   host -> guest port P: connect <dir>/g<P>.sock, "CONNECT <host port>\n",
//                         wait for "OK <P>\n"
//   guest -> host port P: listen on <dir>/h<P>.sock; per connection read
//                         "CONNECT <guest port>\n" (host_ports.h), then
//                         answer "OK <P>\n" to accept or close to refuse
//
// The moon owns the directory and may put anything there: a link to a host
// socket, a mount over a name. So a name in it is looked up with
// open_beneath (beneath.h), and connected to through /proc/self/fd of that
// descriptor, never by the path, which the kernel would resolve in the
// host's view.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace verdanook::vzl::process {

// A connection to guest `port`, the handshake done (blocking, close-on-exec;
// each wait for a line at most vsock_line::kWaitSeconds). Nothing listening
// fails with the system's error (ENOENT, ECONNREFUSED); a link or mount at
// the name with ELOOP or EXDEV, anything but a socket with ECONNREFUSED; a
// guest that closes or says something else, with ECONNRESET; one that stays
// silent, with ETIMEDOUT. Blocks: run it off the main queue.
std::expected<common::UniqueFd, common::IoError> connect_guest(int directory, uint32_t port, uint32_t host_port);

// The listening socket of host `port` (close-on-exec, non-blocking), its
// file made as `owner`:`group` (the moon's root, who may then connect, and
// the only ids the moon's file system takes a file from). Whatever the
// moon left at the name is replaced.
std::expected<common::UniqueFd, common::IoError> listen_host(int directory, uint32_t port, uid_t owner, gid_t group);

// Removes host `port`'s socket file (whatever the moon left under its name).
void unlink_host(int directory, uint32_t port);

// Accepts a guest's connection to host `port` whose hello came: "OK <port>\n".
std::expected<void, common::IoError> accept_guest(int fd, uint32_t port);

}  // namespace verdanook::vzl::process
