/*
 * Implements a blocking Unix stream client for tests. connect retries while nothing listens yet,
 * and send writes everything through send_all. read_exactly polls and reads in 64 KiB chunks into
 * pending_, hands out exact slices and tracks them with consumed_. Bytes read beyond one request
 * stay in pending_ for the next call, so message readers can read a prefix and a body separately.
 * wait_closed throws that buffer away, and wait_consumed looks at the kernel's outgoing queue
 * instead of anything buffered here.
 */
#include "network/daemon/testing/stream_client.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>

#include "common/socket_io.h"
#include "common/unix_address.h"

namespace verdanook::network::daemon::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The time left until `deadline`, in whole milliseconds for poll.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at zero: once the deadline has passed, poll gets a zero timeout and checks once
  // instead of blocking, since a negative timeout would wait forever.
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::expected<StreamClient, common::IoError> StreamClient::connect(const std::string& path,
                                                                   std::chrono::milliseconds patience) {
  const auto address = common::unix_address(path);
  if (!address) return std::unexpected(address.error());

  const auto deadline = Clock::now() + patience;
  for (;;) {
    // A fresh socket for each attempt; the UniqueFd closes the failed one when the iteration ends.
    common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return common::last_os_failure();
    if (::connect(fd.get(), address->get(), address->size()) == 0) {
      return StreamClient(std::move(fd));
    }
    const int error = errno;
    // ENOENT (no socket file yet), ECONNREFUSED (nothing listening) and EINTR are retried until
    // the deadline, and any other error fails at once. The deadline is checked after an attempt,
    // so a zero patience still tries once.
    if ((error != ENOENT && error != ECONNREFUSED && error != EINTR) || Clock::now() >= deadline) {
      return common::os_failure(error);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::expected<void, common::IoError> StreamClient::send(std::span<const uint8_t> bytes) {
  return common::send_all(fd_.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<uint8_t>, ReadEnd> StreamClient::read_exactly(size_t size, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  constexpr size_t kReadChunk = 64 * 1024;
  // Bytes before `consumed_` were handed out already; drop them only when
  // they are most of the buffer, so a burst of messages is not moved again
  // and again.
  if (consumed_ > 0 && consumed_ >= pending_.size() / 2) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(consumed_));
    consumed_ = 0;
  }
  // A chunk may hold several messages; the extra bytes stay buffered for later calls.
  while (pending_.size() - consumed_ < size) {
    pollfd p{fd_.get(), POLLIN, 0};
    // Each poll gets only what is left of the limit, so the loop as a whole never waits longer
    // than `limit`.
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // Zero means the deadline passed; a poll failure other than EINTR is reported as TimedOut too.
    if (ready <= 0) return std::unexpected(ReadEnd::TimedOut);
    const size_t filled = pending_.size();
    // The buffer grows by a full chunk for recv to fill, then shrinks to what was actually read,
    // so it never keeps unfilled space.
    pending_.resize(filled + kReadChunk);
    const ssize_t n = ::recv(fd_.get(), pending_.data() + filled, kReadChunk, 0);
    pending_.resize(filled + static_cast<size_t>(n > 0 ? n : 0));
    if (n < 0 && errno == EINTR) continue;
    // recv returning zero (end of stream) or failing (for example on a reset) both give Closed;
    // bytes already buffered stay for a later call.
    if (n <= 0) return std::unexpected(ReadEnd::Closed);
  }
  const auto from = pending_.begin() + static_cast<ptrdiff_t>(consumed_);
  std::vector<uint8_t> message(from, from + static_cast<ptrdiff_t>(size));
  // Advancing consumed_ instead of erasing keeps this call cheap; the halving rule above reclaims
  // the space on a later call.
  consumed_ += size;
  return message;
}

bool StreamClient::wait_consumed(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // For a Unix stream socket: the bytes the peer has not read yet.
    int unread = 0;
    // SIOCOUTQ gives the bytes still queued on our side; if the ioctl fails, the wait gives up
    // with false.
    if (::ioctl(fd_.get(), SIOCOUTQ, &unread) != 0) return false;
    if (unread == 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool StreamClient::wait_closed(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Buffered bytes are discarded, as is everything read below, so a read_exactly after this starts
  // from an empty buffer.
  pending_.clear();
  consumed_ = 0;
  for (;;) {
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    uint8_t chunk[4096];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes or a failed recv, such as a reset, both count as the daemon having closed.
    if (n <= 0) return true;
  }
}

}  // namespace verdanook::network::daemon::testing
