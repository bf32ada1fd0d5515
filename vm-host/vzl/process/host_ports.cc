/*
 * Runs the guest-facing side of host vsock ports on the main queue. ReadSources watch the
 * listeners, and each accepted connection becomes a Handshake keyed by a growing counter. Its
 * hello is read in pieces until parse_line yields a guest port, and then arrive() hands it to the
 * Arrival callback. A single timerfd is armed for the earliest handshake deadline or port rest; it
 * ends late hellos and wakes resting ports. updateWatches() decides for each port whether it
 * accepts now, and every callback holds only a weak pointer, so it does nothing once the HostPorts
 * is gone.
 */
#include "vm-host/vzl/process/host_ports.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace verdanook::vzl::process {

using common::IoError;
using common::UniqueFd;
using Clock = std::chrono::steady_clock;
namespace line = common::vsock_line;

std::expected<std::shared_ptr<HostPorts>, IoError> HostPorts::make(dispatch::MainQueue& queue, Arrival arrived,
                                                                   Limits limits) {
  // CLOCK_MONOTONIC is steady_clock's clock on Linux.
  UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer) return std::unexpected(IoError::last());
  auto ports = std::make_shared<HostPorts>(queue, std::move(arrived), limits, std::move(timer));
  std::weak_ptr<HostPorts> weak = ports;
  ports->timerWatch_ = dispatch::ReadSource::make(
      queue, ports->timer_->get(),
      [weak] {
        if (auto self = weak.lock()) self->timerFired();
      },
      [timer = ports->timer_] {});
  ports->timerWatch_->resume();
  return ports;
}

HostPorts::HostPorts(dispatch::MainQueue& queue, Arrival arrived, Limits limits, UniqueFd timer)
    : queue_(queue),
      arrived_(std::move(arrived)),
      limits_(limits),
      timer_(std::make_shared<UniqueFd>(std::move(timer))) {}

HostPorts::~HostPorts() { closeAll(); }

void HostPorts::open(uint32_t port, UniqueFd listener) {
  // After closeAll() a new listener is refused and is dropped with its UniqueFd.
  if (closed_) return;
  // Closing first cancels any old watch and ends that port's hellos, so a reopened port starts
  // with none.
  close(port);
  ports_[port].listener = std::make_shared<UniqueFd>(std::move(listener));
  updateWatches();
}

void HostPorts::close(uint32_t port) {
  auto it = ports_.find(port);
  if (it == ports_.end()) return;
  if (it->second.watch) it->second.watch->cancel();
  ports_.erase(it);
  // end() erases from handshakes_, so the next iterator is taken before the call; erasing from a
  // std::map leaves the other iterators valid.
  for (auto h = handshakes_.begin(); h != handshakes_.end();) {
    auto next = std::next(h);
    if (h->second.port == port) end(h->first);
    h = next;
  }
  updateWatches();
}

void HostPorts::closeAll() {
  // Set first, so that the updateWatches() inside each close() starts no watch and armTimer()
  // stops arming.
  closed_ = true;
  while (!ports_.empty()) close(ports_.begin()->first);
  if (timerWatch_) {
    timerWatch_->cancel();
    timerWatch_.reset();
  }
}

void HostPorts::updateWatches() {
  // Example: with 64 of 64 hellos awaited every watch is cancelled, and the end() that brings the
  // count to 63 restarts them.
  const bool full = handshakes_.size() >= limits_.handshakes;
  for (auto& [port, p] : ports_) {
    const bool accepting = !closed_ && !full && !p.resting;
    if (accepting && !p.watch) {
      std::weak_ptr<HostPorts> weak = weak_from_this();
      p.watch = dispatch::ReadSource::make(
          queue_, p.listener->get(),
          [weak, port = port] {
            if (auto self = weak.lock()) self->acceptOn(port);
          },
          [listener = p.listener] {});
      p.watch->resume();
    } else if (!accepting && p.watch) {
      p.watch->cancel();
      p.watch.reset();
    }
  }
}

void HostPorts::acceptOn(uint32_t port) {
  auto it = ports_.find(port);
  // Ignores a port that has gone, or that has no watch because it is full, resting or closed.
  if (it == ports_.end() || !it->second.watch) return;
  Port& p = it->second;
  // Accepts until the limit is reached or the backlog is empty, so one readiness takes as many as
  // fit.
  while (handshakes_.size() < limits_.handshakes) {
    UniqueFd connection(::accept4(p.listener->get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection) {
      // EINTR and an aborted connection say nothing about the listener, so the accept is tried
      // again.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors or memory: at once would fail again, and again.
      p.resting = true;
      p.restAfter = Clock::now() + limits_.retry;
      updateWatches();
      armTimer();
      return;
    }
    // Keys only grow, so an ended handshake's key never names a later one.
    const uint64_t key = nextKey_++;
    Handshake& h = handshakes_[key];
    h.port = port;
    h.connection = std::make_shared<UniqueFd>(std::move(connection));
    h.deadline = Clock::now() + limits_.deadline;
    h.line.reserve(line::kLineLimit);
    std::weak_ptr<HostPorts> weak = weak_from_this();
    h.watch = dispatch::ReadSource::make(
        queue_, h.connection->get(),
        [weak, key] {
          if (auto self = weak.lock()) self->readHello(key);
        },
        [connection = h.connection] {});  // the last holder closes it
    h.watch->resume();
    // Every deadline is its accept time plus the same limit, so only the first handshake can need
    // the timer sooner than it is armed.
    if (handshakes_.size() == 1) armTimer();
  }
  updateWatches();
}

void HostPorts::readHello(uint64_t key) {
  auto it = handshakes_.find(key);
  if (it == handshakes_.end()) return;
  Handshake& h = it->second;
  const int fd = h.connection->get();
  // Peek first and take the line's bytes only: what follows it is the
  // stream's, for whoever gets the connection.
  char buffer[line::kLineLimit];
  // The room shrinks as the line grows: with kLineLimit - 2 bytes held, at most 2 more are peeked,
  // so the line never passes the limit.
  const size_t room = line::kLineLimit - h.line.size();
  const ssize_t n = ::recv(fd, buffer, room, MSG_PEEK | MSG_DONTWAIT);
  // Nothing to read yet: wait for the next readiness.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  // Zero means the guest closed before its line ended; any other error ends the hello as well.
  if (n <= 0) return end(key);
  const void* feed = std::memchr(buffer, '\n', static_cast<size_t>(n));
  // Example: peeking "CONNECT 7\nab" finds the newline at index 9, so take is 10 and "ab" stays
  // queued for the Arrival callee.
  const size_t take = feed ? static_cast<size_t>(static_cast<const char*>(feed) - buffer) + 1 : static_cast<size_t>(n);
  // Consumes exactly the bytes that were peeked; a short or failed read ends the hello so that the
  // line and the stream never fall out of step.
  if (::recv(fd, buffer, take, MSG_DONTWAIT) != static_cast<ssize_t>(take)) return end(key);
  h.line.append(buffer, take);
  if (!feed) {
    // Filling kLineLimit without a newline makes the line too long.
    if (h.line.size() >= line::kLineLimit) end(key);
    return;
  }
  auto guestPort = line::parse_line(h.line, "CONNECT");
  if (!guestPort) return end(key);
  arrive(key, *guestPort);
}

void HostPorts::end(uint64_t key) {
  auto it = handshakes_.find(key);
  if (it == handshakes_.end()) return;
  it->second.watch->cancel();
  handshakes_.erase(it);
  updateWatches();
}

void HostPorts::arrive(uint64_t key, uint32_t guestPort) {
  auto it = handshakes_.find(key);
  // Called only from readHello with a key it has just found, so the key is not checked again.
  const uint32_t port = it->second.port;
  UniqueFd connection = std::move(*it->second.connection);
  it->second.watch->cancel();
  handshakes_.erase(it);
  updateWatches();
  const int flags = ::fcntl(connection.get(), F_GETFL);
  // The connection is handed over blocking, as Arrival promises; if its flags cannot be read or
  // set, it is closed on return without a callback.
  if (flags < 0 || ::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return;
  arrived_(port, guestPort, std::move(connection));
}

void HostPorts::timerFired() {
  uint64_t expirations;
  // Reading the expiration count clears the timerfd, or its watch would find it readable again.
  while (::read(timer_->get(), &expirations, sizeof expirations) < 0 && errno == EINTR) {
  }
  const auto now = Clock::now();
  for (auto it = handshakes_.begin(); it != handshakes_.end();) {
    auto next = std::next(it);
    if (it->second.deadline <= now) end(it->first);
    it = next;
  }
  for (auto& [port, p] : ports_) {
    if (p.resting && p.restAfter <= now) p.resting = false;
  }
  updateWatches();
  // Re-armed for whatever remains: the next deadline or rest, or disarmed when there is none.
  armTimer();
}

void HostPorts::armTimer() {
  if (closed_) return;
  std::optional<Clock::time_point> next;
  auto sooner = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
  for (const auto& [key, h] : handshakes_) sooner(h.deadline);
  for (const auto& [port, p] : ports_) {
    if (p.resting) sooner(p.restAfter);
  }
  itimerspec timing{};  // all zero: disarmed
  if (next) {
    // Never zero, which would disarm it: a due time fires at once.
    const auto wait = std::max<Clock::duration>(*next - Clock::now(), std::chrono::microseconds(1));
    // Split into whole seconds and the remaining nanoseconds: a wait of 1.25s gives tv_sec 1 and
    // tv_nsec 250000000.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    timing.it_value.tv_sec = seconds.count();
    timing.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(wait - seconds).count();
  }
  ::timerfd_settime(timer_->get(), 0, &timing, nullptr);
}

}  // namespace verdanook::vzl::process
