/*
 * Lets another thread wake a blocked read through an eventfd. read polls the data descriptor
 * together with the eventfd, and signal writes to the eventfd so that poll returns. quit makes the
 * next pass return 0 at once. give_up_after gives the poll a timeout, and read returns 0 when the
 * descriptor stays silent that long. write_all_bounded checks a stop flag before each write and
 * waits in slices while the descriptor would block.
 */
#include "common/wakeable_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace verdanook::common {

std::expected<std::shared_ptr<ReadWake>, IoError> ReadWake::make() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(IoError::last());
  return std::make_shared<ReadWake>(UniqueFd(fd));
}

void ReadWake::signal() {
  uint64_t one = 1;
  ssize_t ignored = ::write(event_.get(), &one, sizeof one);  // only fails when the counter is full: still readable
  (void)ignored;
}

void ReadWake::quit() {
  mode_.store(kQuit);
  signal();
}

void ReadWake::give_up_after(std::chrono::milliseconds grace) {
  grace_ms_.store(grace.count());
  int expected = kRun;
  // The compare-exchange moves only Run to Grace, so it does not undo a quit already requested.
  mode_.compare_exchange_strong(expected, kGrace);
  signal();
}

std::expected<size_t, IoError> ReadWake::read(int fd, char* buffer, size_t size) {
  for (;;) {
    const int mode = mode_.load();
    if (mode == kQuit) return 0;
    pollfd fds[2] = {{fd, POLLIN, 0}, {event_.get(), POLLIN, 0}};
    const int timeout = mode == kGrace ? static_cast<int>(grace_ms_.load()) : -1;
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) return 0;  // silent for the whole grace period
    // Reads the eventfd counter back to zero, so the next poll blocks again instead of returning
    // at once.
    if (fds[1].revents != 0) {
      uint64_t count;
      while (::read(event_.get(), &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
    if (fds[0].revents == 0) continue;
    ssize_t r = ::read(fd, buffer, size);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR || errno == EAGAIN) continue;
    // EIO is taken as end of input and returns 0, like a closed stream.
    if (errno == EIO) return 0;
    return std::unexpected(IoError::last());
  }
}

std::expected<WriteOutcome, IoError> write_all_bounded(int fd, std::string_view data, const std::atomic<bool>& stop,
                                                       std::chrono::milliseconds slice) {
  while (!data.empty()) {
    if (stop.load(std::memory_order_acquire)) return WriteOutcome::Stopped;
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w > 0) {
      data.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) return std::unexpected(IoError::last());
    pollfd p{fd, POLLOUT, 0};
    // Apart from failure, the result of poll is ignored: the loop checks stop again and retries
    // the write, so stop is seen at least once per slice.
    if (::poll(&p, 1, static_cast<int>(slice.count())) < 0 && errno != EINTR) return std::unexpected(IoError::last());
  }
  return WriteOutcome::Written;
}

std::expected<void, IoError> set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(IoError::last());
  return {};
}

}  // namespace verdanook::common
