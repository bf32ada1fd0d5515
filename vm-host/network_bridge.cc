#include "vm-host/network_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/unix_address.h"
#include "network/constants.h"
#include "network/frame_stream.h"
#include "vm-host/constants.h"
#include "vm-host/router_frames.h"
#include "vm-host/socket_path.h"
#include "vm-host/vzl/dispatch.h"

namespace verdanook::vm_host {

using common::UniqueFd;
using Clock = std::chrono::steady_clock;

// The stopping flag, and the group the pump is counted in until it has
// closed its sockets.
struct NetworkBridge::Shared {
  std::mutex lock;
  bool stopping = false;
  std::shared_ptr<vzl::dispatch::Group> finished = vzl::dispatch::Group::make();

  bool is_stopping() {
    std::lock_guard guard(lock);
    return stopping;
  }
};

namespace {

void tune_buffers(int fd) {
  // A platform that keeps other sizes still carries frames.
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kNetworkSendBufferSize, sizeof kNetworkSendBufferSize);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kNetworkReceiveBufferSize, sizeof kNetworkReceiveBufferSize);
}

bool add_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// One non-blocking connect to the link socket; only an immediate success
// counts (a Unix stream connect never stays in progress on Linux).
UniqueFd connect_router(const std::string& path) {
  const auto address = common::unix_address(path);
  if (!address) return UniqueFd();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || !add_nonblocking(fd.get())) return UniqueFd();
  if (::connect(fd.get(), address->get(), address->size()) != 0) return UniqueFd();
  return fd;
}

bool carried(size_t size) { return size >= network::kMinFrameSize && size <= network::kMaxFrameSize; }

// The pump loop and its state. Writes go with MSG_NOSIGNAL: a peer that has
// gone is an error result, never a signal.
class Pump {
 public:
  Pump(const std::string& path, int channel) : path_(path), channel_(channel) { to_router_.reserve(kRouterQueueLimit); }

  template <class Stopping>
  void run(Stopping&& stopping) {
    if (stopping()) return;
    auto next_attempt = Clock::time_point::min();
    for (;;) {
      if (!router_ && Clock::now() >= next_attempt) {
        router_ = connect_router(path_);
        next_attempt = Clock::now() + kRouterConnectSpacing;
      }
      pollfd entries[2] = {{channel_, POLLIN, 0}, {router_ ? router_.get() : -1, POLLIN, 0}};
      if (!to_router_.empty()) entries[1].events |= POLLOUT;
      if (::poll(entries, 2, static_cast<int>(kPumpPollInterval.count())) < 0 && errno != EINTR) break;

      if (entries[0].revents & POLLIN) from_moon();
      if (router_) {
        if (!from_router(entries[1].revents) || !to_router(entries[1].revents)) fail();
      }
      if (stopping()) break;
    }
    router_.reset();
  }

 private:
  // One datagram, drained whether or not it is queued.
  void from_moon() {
    const ssize_t n = ::recv(channel_, buffer_, sizeof buffer_, 0);
    if (n < 0) return;
    const auto size = static_cast<size_t>(n);
    if (!router_ || !carried(size) || to_router_.size() + network::kFrameLengthPrefixSize + size > kRouterQueueLimit) {
      return;
    }
    const auto prefix = network::frame_length_prefix(size);
    to_router_.insert(to_router_.end(), prefix.begin(), prefix.end());
    to_router_.insert(to_router_.end(), buffer_, buffer_ + size);
  }

  // False when the connection has failed.
  bool from_router(short revents) {
    if (!(revents & POLLIN)) return true;
    const ssize_t n = ::recv(router_.get(), buffer_, sizeof buffer_, 0);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    // A moon whose socket is full loses the frame.
    return frames_.take(std::span<const uint8_t>(buffer_, static_cast<size_t>(n)), [&](std::span<const uint8_t> frame) {
      ::send(channel_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    });
  }

  bool to_router(short revents) {
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    if (to_router_.empty()) return true;
    const ssize_t n = ::send(router_.get(), to_router_.data(), to_router_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      to_router_.erase(to_router_.begin(), to_router_.begin() + n);
      return true;
    }
    return n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }

  // Back to not connected; the next attempt keeps its time.
  void fail() {
    router_.reset();
    frames_.reset();
    to_router_.clear();
  }

  const std::string& path_;
  int channel_;
  UniqueFd router_;
  std::vector<uint8_t> to_router_;
  RouterFrames frames_;
  uint8_t buffer_[kPumpReceiveSize];
};

}  // namespace

std::expected<std::unique_ptr<NetworkBridge>, ZuziError> NetworkBridge::create(std::string path) {
  if (!is_usable_socket_path(path)) {
    return std::unexpected(
        ZuziError::invalid_configuration("Network socket path must be absolute and fit a Unix socket"));
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(ZuziError::invalid_configuration("Could not create the moon network attachment"));
  }
  UniqueFd file_handle(pair[0]);
  UniqueFd channel(pair[1]);
  tune_buffers(file_handle.get());
  tune_buffers(channel.get());
  // Every send on the channel carries MSG_NOSIGNAL in place of a socket option.
  add_nonblocking(channel.get());
  std::unique_ptr<NetworkBridge> bridge(new NetworkBridge(std::move(path), std::move(file_handle), std::move(channel)));
  bridge->start();
  return bridge;
}

NetworkBridge::NetworkBridge(std::string path, UniqueFd file_handle, UniqueFd channel)
    : path_(std::move(path)),
      file_handle_(std::move(file_handle)),
      channel_(std::move(channel)),
      shared_(std::make_shared<Shared>()) {}

void NetworkBridge::start() {
  shared_->finished->enter();
  vzl::dispatch::globalQueue(vzl::dispatch::QoS::utility)
      .async([path = path_, channel = std::make_shared<UniqueFd>(std::move(channel_)), shared = shared_] {
        Pump(path, channel->get()).run([&] { return shared->is_stopping(); });
        channel->reset();
        shared->finished->leave();
      });
}

void NetworkBridge::stop() {
  {
    std::lock_guard guard(shared_->lock);
    shared_->stopping = true;
  }
  shared_->finished->wait();
}

NetworkBridge::~NetworkBridge() { stop(); }

}  // namespace verdanook::vm_host
