#include "vm-host/vzl/process/vsock_host.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/socket_io.h"
#include "common/unix_address.h"
#include "common/vsock_line.h"
#include "vm-host/vzl/process/beneath.h"

namespace verdanook::vzl::process {
namespace {

using common::IoError;
using common::UniqueFd;
namespace line = common::vsock_line;

constexpr int kBacklog = 64;

std::string socket_name(char side, uint32_t port) { return side + std::to_string(port) + ".sock"; }

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The socket file `name` in `directory`, opened as itself (O_PATH), or the
// error of a name that is not one.
std::expected<UniqueFd, IoError> socket_file(int directory, const std::string& name) {
  UniqueFd file(open_beneath(directory, name.c_str(), O_PATH));
  if (!file) return std::unexpected(IoError::last());
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISSOCK(st.st_mode)) return std::unexpected(IoError::from_errno(ECONNREFUSED));
  return file;
}

// bind(2) with the calling thread's file-system ids set to `owner` and
// `group` for the call: the moon's file system takes no file from an id its
// user namespace does not map, and the file is then the moon root's to
// connect to. Raw system calls: these ids are the thread's own.
int bind_as(int fd, const common::UnixAddress& address, uid_t owner, gid_t group) {
  const auto old_gid = static_cast<gid_t>(::syscall(SYS_setfsgid, group));
  const auto old_uid = static_cast<uid_t>(::syscall(SYS_setfsuid, owner));
  // Each call answers the ids before it: asking again (with an id that
  // changes nothing) tells whether the change took.
  const bool switched = static_cast<uid_t>(::syscall(SYS_setfsuid, -1)) == owner &&
                        static_cast<gid_t>(::syscall(SYS_setfsgid, -1)) == group;
  const int rc = switched ? ::bind(fd, address.get(), address.size()) : -1;
  const int error = switched ? errno : EPERM;
  ::syscall(SYS_setfsuid, old_uid);
  ::syscall(SYS_setfsgid, old_gid);
  errno = error;
  return rc;
}

}  // namespace

std::expected<UniqueFd, IoError> connect_guest(int directory, uint32_t port, uint32_t host_port) {
  auto file = socket_file(directory, socket_name('g', port));
  if (!file) return std::unexpected(file.error());
  auto addr = common::unix_address(fd_path(file->get()));
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IoError::last());
  int rc;
  while ((rc = ::connect(fd.get(), addr->get(), addr->size())) != 0 && errno == EINTR) {
  }
  if (rc != 0) return std::unexpected(IoError::last());
  file->reset();
  if (!common::send_all(fd.get(), line::connect_line(host_port)))
    return std::unexpected(IoError::from_errno(ECONNRESET));
  if (line::set_receive_timeout(fd.get(), line::kWaitSeconds) != 0) return std::unexpected(IoError::last());
  errno = 0;
  auto reply = line::read_line(fd.get());
  if (!reply)
    return std::unexpected(IoError::from_errno(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : ECONNRESET));
  if (line::parse_line(*reply, "OK") != port) return std::unexpected(IoError::from_errno(ECONNRESET));
  if (line::set_receive_timeout(fd.get(), 0) != 0) return std::unexpected(IoError::last());
  return fd;
}

std::expected<UniqueFd, IoError> listen_host(int directory, uint32_t port, uid_t owner, gid_t group) {
  const std::string name = socket_name('h', port);
  // bind(2) makes the last component itself and never follows a link
  // there; the directory is reached through its descriptor.
  auto addr = common::unix_address(fd_path(directory) + "/" + name);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(IoError::last());
  // A listener replaced on the same port leaves its file behind.
  ::unlinkat(directory, name.c_str(), 0);
  if (bind_as(fd.get(), *addr, owner, group) != 0) return std::unexpected(IoError::last());
  if (::listen(fd.get(), kBacklog) != 0) return std::unexpected(IoError::last());
  return fd;
}

void unlink_host(int directory, uint32_t port) { ::unlinkat(directory, socket_name('h', port).c_str(), 0); }

std::expected<void, IoError> accept_guest(int fd, uint32_t port) { return common::send_all(fd, line::ok_line(port)); }

}  // namespace verdanook::vzl::process
