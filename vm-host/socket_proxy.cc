#include "vm-host/socket_proxy.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unix_address.h"
#include "vm-host/constants.h"
#include "vm-host/socket_path.h"

namespace verdanook::vm_host {

using common::UniqueFd;

namespace {

// The path less its last component; "/" for a file in the root.
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::expected<std::shared_ptr<SocketProxy>, HostError> SocketProxy::create(std::shared_ptr<vzl::VirtualMachine> machine,
                                                                           std::string path) {
  if (!is_usable_socket_path(path)) {
    return invalid_configuration("Control socket path must be absolute and shorter than 104 bytes");
  }
  struct stat parent;
  if (::lstat(parent_of(path).c_str(), &parent) != 0) return std::unexpected(HostError(common::IoError::last()));
  if ((parent.st_mode & 077) != 0 || parent.st_uid != ::geteuid()) {
    return invalid_configuration("Control socket parent must be private and owned by this user");
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return invalid_configuration("Cannot create the moon control socket");
  const auto address = common::unix_address(path);  // the checks above make it fit
  // bind(2) gives the file the socket's own mode less the umask, so the
  // file is 0600 (or tighter) from the moment it exists and no one else can
  // connect. No chmod by path after the bind: a swapped ancestor directory
  // could lead it to another file, and its target cannot be checked against
  // the socket (a socket's fstat shows its own inode, never its file's). No
  // umask change either, which would reach every thread. What is at the
  // path stays: an old socket file makes the bind fail.
  if (::fchmod(fd.get(), 0600) != 0) return invalid_configuration("Cannot configure the moon control socket");
  if (::bind(fd.get(), address->get(), address->size()) != 0) {
    const int bind_error = errno;
    return invalid_configuration("Cannot bind the moon control socket: " + common::os_error_text(bind_error));
  }

  struct stat made;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (::lstat(path.c_str(), &made) != 0 || ::listen(fd.get(), kControlBacklog) != 0 || flags < 0 ||
      ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    fd.reset();
    ::unlink(path.c_str());
    return invalid_configuration("Cannot configure the moon control socket");
  }

  auto proxy = std::make_shared<SocketProxy>(std::move(machine), std::move(path), made.st_dev, made.st_ino);
  proxy->descriptor_ = fd.release();
  std::weak_ptr<SocketProxy> weak = proxy;
  proxy->source_ = vzl::dispatch::ReadSource::make(
      proxy->machine_->queue(), proxy->descriptor_,
      [weak] {
        if (auto self = weak.lock()) self->accept_pass();
      },
      [fd = proxy->descriptor_] { ::close(fd); });
  proxy->source_->resume();
  return proxy;
}

SocketProxy::SocketProxy(std::shared_ptr<vzl::VirtualMachine> machine, std::string path, dev_t device, ino_t inode)
    : machine_(std::move(machine)),
      path_(std::move(path)),
      device_(device),
      inode_(inode),
      spare_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

// A proxy that was never stopped still lets go of its listening socket.
SocketProxy::~SocketProxy() {
  if (source_) source_->cancel();
}

vzl::VirtioSocketDevice* SocketProxy::socket_device() const {
  const auto& devices = machine_->socketDevices();
  return devices.empty() ? nullptr : devices.front()->asVirtio();
}

void SocketProxy::accept_pass() {
  while (!stopped_) {
    UniqueFd client(::accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      if (errno == EINTR) continue;
      // Out of descriptors, the client still waits in the backlog and the
      // level-triggered source would call again at once, for as long as the
      // want lasts. The spare descriptor lets it be taken and closed instead,
      // like any client that comes when there is no room.
      if ((errno == EMFILE || errno == ENFILE) && spare_) {
        spare_.reset();
        const bool took = static_cast<bool>(UniqueFd(::accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC)));
        spare_ = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (took) continue;
      }
      return;  // the backlog is empty (or accepting failed): this pass ends
    }
    vzl::VirtioSocketDevice* device = socket_device();
    if (pending_ + connections_.size() >= kMaxControlConnections ||
        machine_->state() != vzl::VirtualMachineState::running || device == nullptr) {
      continue;  // closed at once, without a byte
    }
    ++pending_;
    std::weak_ptr<SocketProxy> weak = weak_from_this();
    // The completion may outlive the proxy; the client is then closed with it.
    auto held = std::make_shared<UniqueFd>(std::move(client));
    device->connectToPort(kControlPort, [weak, held](vzl::Result<std::shared_ptr<vzl::VirtioSocketConnection>> r) {
      if (auto self = weak.lock()) self->connected(std::move(*held), std::move(r));
    });
  }
}

void SocketProxy::connected(UniqueFd client, vzl::Result<std::shared_ptr<vzl::VirtioSocketConnection>> connection) {
  --pending_;
  if (stopped_ || !connection) {
    if (connection && *connection) (*connection)->close();
    return;
  }
  const uint64_t key = nextKey_++;
  auto bridge = std::make_shared<SocketBridge>(std::move(client), std::move(*connection));
  connections_.emplace(key, bridge);
  std::weak_ptr<SocketProxy> weak = weak_from_this();
  bridge->start(machine_->queue(), [weak, key] {
    if (auto self = weak.lock()) self->connections_.erase(key);
  });
}

void SocketProxy::stop() {
  if (stopped_) return;
  stopped_ = true;
  source_->cancel();
  for (auto& [key, bridge] : connections_) bridge->shutdown();
  struct stat now;
  if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_) ::unlink(path_.c_str());
}

}  // namespace verdanook::vm_host
