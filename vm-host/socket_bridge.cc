/*
 * Bridges a host stream socket and a moon virtual-socket connection with two blocking copy loops
 * on the global dispatch pool, one per direction. start() joins both loops in a dispatch group
 * whose notify block runs on the given queue, where the client and the connection are closed and
 * the completion runs. closed_ records that this has happened, so a later shutdown() touches no
 * descriptor.
 */
#include "vm-host/socket_bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "vm-host/constants.h"

namespace verdanook::vm_host {

namespace dispatch = vzl::dispatch;

namespace {

// The copy loops block in read and send, so a left-over O_NONBLOCK would make an empty read fail
// with EAGAIN, which forward treats as an error and shuts both ends down.
void clear_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

void shut_both(int a, int b) {
  ::shutdown(a, SHUT_RDWR);
  ::shutdown(b, SHUT_RDWR);
}

}  // namespace

SocketBridge::SocketBridge(common::UniqueFd client, std::shared_ptr<vzl::VirtioSocketConnection> connection)
    : client_(std::move(client)), connection_(std::move(connection)) {}

void SocketBridge::forward(int source, int destination) {
  const auto buffer = std::make_unique<char[]>(kBridgeBufferSize);
  for (;;) {
    const ssize_t n = ::read(source, buffer.get(), kBridgeBufferSize);
    if (n == 0) {
      ::shutdown(destination, SHUT_WR);
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      shut_both(source, destination);
      return;
    }
    // Repeats until all n bytes are out; a partial send resumes at offset sent.
    for (size_t sent = 0; sent < static_cast<size_t>(n);) {
      // MSG_NOSIGNAL: a peer that left is an error here, never a signal.
      const ssize_t w = ::send(destination, buffer.get() + sent, static_cast<size_t>(n) - sent, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        shut_both(source, destination);
        return;
      }
      sent += static_cast<size_t>(w);
    }
  }
}

void SocketBridge::start(dispatch::MainQueue& queue, std::function<void()> completion) {
  const int client = client_.get();
  // Both numbers are captured as plain ints; they stay valid because closing happens only in the
  // notify block, after both loops have returned.
  const int moon = connection_->fileDescriptor();
  clear_nonblocking(client);
  clear_nonblocking(moon);

  auto group = dispatch::Group::make();
  // Both enters come before either async, so a loop that finishes at once cannot bring the count
  // to zero and fire the notify early.
  group->enter();
  group->enter();
  dispatch::globalQueue().async([client, moon, group] {
    forward(client, moon);
    group->leave();
  });
  dispatch::globalQueue().async([client, moon, group] {
    forward(moon, client);
    group->leave();
  });
  // shared_from_this needs the bridge to be owned by a std::shared_ptr; the block holds that
  // pointer, keeping the bridge alive until both loops end.
  group->notify(queue, [self = shared_from_this(), completion = std::move(completion)] {
    self->closed_ = true;
    self->client_.reset();
    self->connection_->close();
    if (completion) completion();
  });
}

void SocketBridge::shutdown() {
  // closed_ is read and written only on the main queue, so this check cannot interleave with the
  // close in the notify block.
  if (closed_) return;
  shut_both(client_.get(), connection_->fileDescriptor());
}

}  // namespace verdanook::vm_host
