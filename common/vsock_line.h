// The handshake of virtual sockets carried over Unix sockets, shared by the
// guest agent's Unix-socket transport and the VM host's process backend.
//
// The connecting side writes "CONNECT <its port>\n"; the accepting side
// answers "OK <its port>\n" and the socket is the byte stream from then on.
// Ports are decimal; a line is at most kLineLimit bytes; each side waits at
// most kWaitSeconds for the other's line. Lines are read byte by byte, so
// nothing of the stream behind them is consumed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace verdanook::common::vsock_line {

inline constexpr size_t kLineLimit = 32;
inline constexpr int kWaitSeconds = 5;

std::string connect_line(uint32_t port);  // "CONNECT <port>\n"
std::string ok_line(uint32_t port);       // "OK <port>\n"

// One line from `fd`, with its line feed; nullopt at the end of input, for
// a line too long, or after the descriptor's receive timeout (errno then
// EAGAIN).
std::optional<std::string> read_line(int fd);

// The port of "<word> <decimal>\n", or nullopt.
std::optional<uint32_t> parse_line(std::string_view line, std::string_view word);

// SO_RCVTIMEO of `seconds` (0: none); 0 or -1 with errno.
int set_receive_timeout(int fd, int seconds);

}  // namespace verdanook::common::vsock_line
