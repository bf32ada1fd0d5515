#include "vm-host/vzl/process/vsock_host.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/socket_io.h"
#include "common/unix_address.h"
#include "common/vsock_line.h"

namespace verdanook::vzl::process {
namespace {

using common::IoError;
using common::UniqueFd;
namespace line = common::vsock_line;

constexpr int kBacklog = 64;

std::expected<common::UnixAddress, IoError> address(const std::string& directory, char side, uint32_t port) {
  return common::unix_address(directory + "/" + side + std::to_string(port) + ".sock");
}

}  // namespace

std::expected<UniqueFd, IoError> connect_guest(const std::string& directory, uint32_t port, uint32_t host_port) {
  auto addr = address(directory, 'g', port);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IoError::last());
  int rc;
  while ((rc = ::connect(fd.get(), addr->get(), addr->size())) != 0 && errno == EINTR) {
  }
  if (rc != 0) return std::unexpected(IoError::last());
  if (!common::send_all(fd.get(), line::connect_line(host_port))) return std::unexpected(IoError::from_errno(ECONNRESET));
  if (line::set_receive_timeout(fd.get(), line::kWaitSeconds) != 0) return std::unexpected(IoError::last());
  errno = 0;
  auto reply = line::read_line(fd.get());
  if (!reply) return std::unexpected(IoError::from_errno(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : ECONNRESET));
  if (line::parse_line(*reply, "OK") != port) return std::unexpected(IoError::from_errno(ECONNRESET));
  if (line::set_receive_timeout(fd.get(), 0) != 0) return std::unexpected(IoError::last());
  return fd;
}

std::expected<UniqueFd, IoError> listen_host(const std::string& directory, uint32_t port) {
  auto addr = address(directory, 'h', port);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(IoError::last());
  // A listener replaced on the same port leaves its file behind.
  ::unlink(addr->storage.sun_path);
  if (::bind(fd.get(), addr->get(), addr->size()) != 0) return std::unexpected(IoError::last());
  if (::listen(fd.get(), kBacklog) != 0) return std::unexpected(IoError::last());
  return fd;
}

std::expected<uint32_t, IoError> read_guest_hello(int fd) {
  if (line::set_receive_timeout(fd, line::kWaitSeconds) != 0) return std::unexpected(IoError::last());
  errno = 0;
  auto hello = line::read_line(fd);
  if (!hello) return std::unexpected(IoError::from_errno(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : ECONNRESET));
  auto port = line::parse_line(*hello, "CONNECT");
  if (!port) return std::unexpected(IoError::from_errno(EPROTO));
  return *port;
}

std::expected<void, IoError> accept_guest(int fd, uint32_t port) {
  if (line::set_receive_timeout(fd, 0) != 0) return std::unexpected(IoError::last());
  return common::send_all(fd, line::ok_line(port));
}

}  // namespace verdanook::vzl::process
