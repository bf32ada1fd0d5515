#include "guest/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <new>
#include <optional>

#include "guest/thread.h"

namespace verdanook::guest::bridge {
namespace {

using common::IoError;
using common::UniqueFd;
using Clock = std::chrono::steady_clock;

// What both directions of one bridge share.
struct Shared {
  std::chrono::milliseconds idle_limit;
  std::atomic<Clock::rep> last_move{Clock::now().time_since_epoch().count()};
  // A stream the bridge has shut for writing itself: a hang-up seen on it
  // afterwards may be our own doing, not its peer leaving.
  std::atomic<bool> write_shut[2] = {false, false};

  void moved() { last_move.store(Clock::now().time_since_epoch().count()); }
};

// One end of a direction: the descriptor and which of the bridge's two
// streams it is.
struct End {
  int fd;
  int stream;
};

// What a wait ended on.
enum class Wait {
  kReady,      // `fd` has the events asked for (or its own end or error)
  kFarHungUp,  // the far stream's peer hung up
};

// Waits until `fd` has `events`, watching `far` (the stream at the other
// end of this direction) for signs that its peer has gone: an error (a
// reset) always, which fails the wait; a hang-up only with `far_shut` given
// and not set when the hang-up comes (once set, the hang-up may be the
// bridge's own shutdown). Fails with the far error, or ETIMEDOUT once
// neither direction has moved for the idle limit.
std::expected<Wait, IoError> await(int fd, short events, int far, const std::atomic<bool>* far_shut, Shared& shared) {
  // Hang-up and error are reported whatever is asked for.
  pollfd fds[2] = {{fd, events, 0}, {far, 0, 0}};
  for (;;) {
    auto idle_end = Clock::time_point(Clock::duration(shared.last_move.load())) + shared.idle_limit;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(idle_end - Clock::now()).count();
    if (left <= 0) return std::unexpected(IoError::from_errno(ETIMEDOUT));
    int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(IoError::last());
    if (fds[1].revents & POLLERR) {
      int error = 0;
      socklen_t len = sizeof error;
      if (::getsockopt(far, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error == 0) error = ECONNRESET;
      return std::unexpected(IoError::from_errno(error));
    }
    // The stream's own readiness goes first: a source's last bytes and its
    // end are still read after the far end has hung up.
    if (fds[0].revents) return Wait::kReady;
    if ((fds[1].revents & POLLHUP) && far_shut && !far_shut->load()) return Wait::kFarHungUp;
    // A hang-up that means nothing here would wake every poll: stop watching.
    if (fds[1].revents) fds[1].fd = -1;
  }
}

// How a direction ended.
enum class Ending {
  kSourceEnded,      // at the end of its input, everything passed on
  kDestinationGone,  // no one reads the destination any more; nothing was lost
};

// A direction that could not go on. Only `whole_bridge` failures end the
// other direction: one whose destination has merely gone leaves the other
// direction to read that stream's last bytes.
struct Failure {
  IoError error;
  bool whole_bridge = true;
};

std::expected<Ending, Failure> copy_once(End from, End to, size_t buffer_size, Shared& shared) {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[buffer_size]);
  if (!buffer) return std::unexpected(Failure{IoError::from_errno(ENOMEM)});
  for (;;) {
    // While reading, the destination hanging up means no one will take what
    // comes (unless the bridge shut it itself). While writing, only an error
    // at the source counts: a source that sent and closed still has its last
    // bytes waiting to be read and delivered.
    auto wait = await(from.fd, POLLIN, to.fd, &shared.write_shut[to.stream], shared);
    if (!wait) return std::unexpected(Failure{wait.error()});
    if (*wait == Wait::kFarHungUp) return Ending::kDestinationGone;
    ssize_t n = ::read(from.fd, buffer.get(), buffer_size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::unexpected(Failure{IoError::last()});
    if (n == 0) return Ending::kSourceEnded;
    shared.moved();
    size_t sent = 0;
    while (sent < static_cast<size_t>(n)) {
      if (auto ready = await(to.fd, POLLOUT, from.fd, nullptr, shared); !ready)
        return std::unexpected(Failure{ready.error()});
      ssize_t w = ::send(to.fd, buffer.get() + sent, static_cast<size_t>(n) - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // The destination's reader has gone: what was in hand is lost, but
      // the other direction may still be carrying that stream's last bytes.
      if (w < 0 && errno == EPIPE) return std::unexpected(Failure{IoError::last(), false});
      if (w < 0) return std::unexpected(Failure{IoError::last()});
      if (w == 0) return std::unexpected(Failure{IoError::from_errno(EPIPE)});
      sent += static_cast<size_t>(w);
      shared.moved();
    }
  }
}

// One direction, with the shutdowns that tell the other direction and the
// peers. A direction that ends alone shuts its destination for writing and,
// when it stopped before its source's end, its source for reading (so that
// peer's further bytes fail instead of piling up); the streams' other
// halves stay with the other direction.
std::expected<void, IoError> copy(End from, End to, size_t buffer_size, Shared& shared) {
  auto ending = copy_once(from, to, buffer_size, shared);
  if (ending || !ending.error().whole_bridge) {
    shared.write_shut[to.stream].store(true);
    ::shutdown(to.fd, SHUT_WR);
    if (!ending || *ending == Ending::kDestinationGone) ::shutdown(from.fd, SHUT_RD);
    if (!ending) return std::unexpected(ending.error().error);
    return {};
  }
  shared.write_shut[0].store(true);
  shared.write_shut[1].store(true);
  ::shutdown(to.fd, SHUT_RDWR);
  ::shutdown(from.fd, SHUT_RDWR);
  return std::unexpected(ending.error().error);
}

std::expected<UniqueFd, IoError> duplicate(int fd) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::unexpected(IoError::last());
  return copy;
}

}  // namespace

std::expected<void, IoError> forward_with_buffer(UniqueFd a, UniqueFd b, size_t buffer_size) {
  return forward(std::move(a), std::move(b), Options{.buffer_size = buffer_size});
}

std::expected<void, IoError> forward(UniqueFd a, UniqueFd b, const Options& options) {
  auto a2 = duplicate(a.get());
  if (!a2) return std::unexpected(a2.error());
  auto b2 = duplicate(b.get());
  if (!b2) return std::unexpected(b2.error());

  auto shared = std::make_shared<Shared>();
  shared->idle_limit = options.idle_limit;
  std::optional<std::expected<void, IoError>> helper_result;
  auto helper = JoinableThread::start([&helper_result, shared, buffer_size = options.buffer_size,
                                       from = std::make_shared<UniqueFd>(std::move(*b2)),
                                       to = std::make_shared<UniqueFd>(std::move(*a2))] {
    try {
      helper_result = copy({from->get(), 1}, {to->get(), 0}, buffer_size, *shared);
    } catch (...) {
          // helper_result stays empty: reported as a failed thread below
    }
    from->reset();
    to->reset();
  });
  if (!helper) return std::unexpected(helper.error());
  auto own = copy({a.get(), 0}, {b.get(), 1}, options.buffer_size, *shared);
  helper->join();
  if (!own) return own;
  if (!helper_result) return std::unexpected(IoError::own("socket forwarding thread failed"));
  return *helper_result;
}

}  // namespace verdanook::guest::bridge
