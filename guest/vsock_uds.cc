// Virtual sockets as Unix sockets in one directory (see vsock.h's primer).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/socket_io.h"
#include "common/unix_address.h"
#include "guest/limits.h"
#include "guest/vsock.h"

namespace verdanook::guest::vsock {
namespace {

using common::IoError;
using common::UniqueFd;

constexpr size_t kLineLimit = 32;
constexpr int kHandshakeSeconds = 5;
constexpr uint32_t kFirstGuestPort = 49152;

std::string directory() {
  const char* dir = std::getenv("VZL_VSOCK_DIR");
  return dir && *dir ? dir : "/run/vzl/vsock";
}

std::expected<common::UnixAddress, IoError> address(char side, uint32_t port) {
  return common::unix_address(directory() + "/" + side + std::to_string(port) + ".sock");
}

int set_receive_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Reads one handshake line byte by byte, so nothing of the stream behind it
// is consumed. nullopt: end of input, a line too long, or a timeout.
std::optional<std::string> read_line(int fd) {
  std::string line;
  while (line.size() < kLineLimit) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.push_back(c);
    if (c == '\n') return line;
  }
  return std::nullopt;
}

// The port of "<word> <decimal>\n", or nullopt.
std::optional<uint32_t> parse_line(const std::string& line, std::string_view word) {
  std::string_view s(line);
  if (!s.starts_with(word) || s.size() < word.size() + 3 || s[word.size()] != ' ' || s.back() != '\n')
    return std::nullopt;
  std::string_view digits = s.substr(word.size() + 1, s.size() - word.size() - 2);
  uint32_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits[0] < '0' || digits[0] > '9')
    return std::nullopt;
  return port;
}

bool send_all(int fd, std::string_view data) { return common::send_all(fd, data).has_value(); }

}  // namespace

std::string connect_line(uint32_t port) { return "CONNECT " + std::to_string(port) + "\n"; }
std::string ok_line(uint32_t port) { return "OK " + std::to_string(port) + "\n"; }

std::expected<Listener, IoError> Listener::bind_any(uint32_t port) {
  auto addr = address('g', port);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IoError::last());
  if (::bind(fd.get(), addr->get(), addr->size()) != 0)
    return std::unexpected(IoError::last());
  if (::listen(fd.get(), kListenBacklog) != 0) return std::unexpected(IoError::last());
  Listener listener(std::move(fd), port);
  return listener;
}

std::expected<Accepted, IoError> Listener::accept() {
  for (;;) {
    UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return std::unexpected(IoError::last());
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) continue;
    if (cred.pid != 0) return Accepted{std::move(conn), Peer{kLocalCid, 0}};
    // A host whose handshake fails never became a connection: keep waiting.
    if (set_receive_timeout(conn.get(), kHandshakeSeconds) != 0) continue;
    auto line = read_line(conn.get());
    if (!line) continue;
    auto host_port = parse_line(*line, "CONNECT");
    if (!host_port || set_receive_timeout(conn.get(), 0) != 0) continue;
    if (!send_all(conn.get(), ok_line(port_))) continue;
    return Accepted{std::move(conn), Peer{kHostCid, *host_port}};
  }
}

std::expected<UniqueFd, IoError> connect(uint32_t cid, uint32_t port) {
  static std::atomic<uint32_t> next_port{kFirstGuestPort};
  auto addr = address(cid == kHostCid ? 'h' : 'g', port);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IoError::last());
  if (::connect(fd.get(), addr->get(), addr->size()) != 0) {
    int e = errno;
    // Nothing listening on a vsock port reads as a reset, as on a real device.
    if (e == ENOENT || e == ECONNREFUSED) e = ECONNRESET;
    return std::unexpected(IoError::from_errno(e));
  }
  uint32_t own_port = next_port.fetch_add(1);
  if (!send_all(fd.get(), connect_line(own_port))) return std::unexpected(IoError::from_errno(ECONNRESET));
  if (set_receive_timeout(fd.get(), kHandshakeSeconds) != 0) return std::unexpected(IoError::last());
  errno = 0;
  auto line = read_line(fd.get());
  if (!line) {
    int e = errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : ECONNRESET;
    return std::unexpected(IoError::from_errno(e));
  }
  if (parse_line(*line, "OK") != port) return std::unexpected(IoError::from_errno(ECONNRESET));
  if (set_receive_timeout(fd.get(), 0) != 0) return std::unexpected(IoError::last());
  return fd;
}

}  // namespace verdanook::guest::vsock
