/*
 * Relays frames between a non-blocking TAP descriptor and a borrowed datagram socket on one
 * thread, which polls both along with an eventfd. stop() sets stopping_ and then writes the
 * eventfd so that the poll returns, and then it joins. One kMaxFrame buffer serves both directions
 * in turn: each frame is passed on before the next is read.
 */
#include "vm-host/vzl/process/frame_pump.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/thread_name.h"
#include "common/wakeable_io.h"

namespace verdanook::vzl::process {

using common::IoError;
using common::UniqueFd;

std::expected<std::unique_ptr<FramePump>, IoError> FramePump::start(UniqueFd tap, int attachment) {
  if (auto nb = common::set_nonblocking(tap.get()); !nb) return std::unexpected(nb.error());
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(IoError::last());
  auto pump = std::make_unique<FramePump>(std::move(tap), attachment, std::move(wake));
  pump->thread_ = std::thread([p = pump.get()] { p->run(); });
  return pump;
}

FramePump::FramePump(UniqueFd tap, int attachment, UniqueFd wake)
    : tap_(std::move(tap)), attachment_(attachment), wake_(std::move(wake)) {}

FramePump::~FramePump() { stop(); }

void FramePump::stop() {
  stopping_.store(true);
  uint64_t one = 1;
  // The eventfd's count only needs to be non-zero; even a write refused on a full counter leaves
  // it readable.
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void FramePump::run() {
  common::set_thread_name("vzl-frames");
  std::vector<char> buffer(kMaxFrame);
  while (!stopping_.load()) {
    pollfd fds[3] = {{tap_.get(), POLLIN, 0}, {attachment_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // No timeout: only an event on one of the three descriptors wakes the thread.
    int n = ::poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Only stop() writes the eventfd, so any event there ends the loop, and frames still waiting
    // are left.
    if (fds[2].revents) return;
    // A moon that is gone takes its TAP device with it; a closed
    // attachment ends the card as well.
    if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL)) return;
    if (fds[0].revents & POLLIN) {
      ssize_t got = ::read(tap_.get(), buffer.data(), buffer.size());
      if (got > 0) {
        // Dropped when the attachment has no room, as a card drops it.
        ::send(attachment_, buffer.data(), static_cast<size_t>(got), MSG_DONTWAIT | MSG_NOSIGNAL);
      } else if (got < 0 && errno != EAGAIN && errno != EINTR) {
        return;
      }
    }
    if (fds[1].revents & POLLIN) {
      ssize_t got = ::recv(attachment_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got > 0) {
        [[maybe_unused]] ssize_t put = ::write(tap_.get(), buffer.data(), static_cast<size_t>(got));
      } else if (got < 0 && errno != EAGAIN && errno != EINTR) {
        return;
      }
    } else if (fds[1].revents & POLLHUP) {
      return;
    }
  }
}

}  // namespace verdanook::vzl::process
