/*
 * Runs a Unix stream socket listener whose coroutine accepts and serves one connection at a time,
 * plus the buffered exact-length reads used by a connection's pump. start binds the socket file,
 * hands the descriptor to an asio acceptor and spawns accept_task on a strand. The listener and
 * the task share one State through a shared_ptr, so the state outlives whichever side finishes
 * last. drop marks the abort at once from the caller's thread, posts the closing of acceptor and
 * connection to the strand, and removes the socket file before returning.
 */
#include "network/daemon/socket_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/unique_fd.h"
#include "common/unix_address.h"
#include "network/daemon/descriptors.h"

namespace verdanook::network::daemon {

// Shared by the listener and its accept task; the task and abort_now run on the strand, while drop
// touches only abort.requested and a copy of the strand.
struct SocketListener::State {
  State(const asio::any_io_executor& executor, std::string p, ServeConnection s)
      : path(std::move(p)),
        strand(asio::make_strand(executor)),
        acceptor(strand),
        connection(strand),
        serve(std::move(s)) {}

  std::string path;  // for the line printed when accepting pauses
  asio::strand<asio::any_io_executor> strand;
  asio::local::stream_protocol::acceptor acceptor;
  UnixSocket connection;  // the one being served, if any
  ListenerAbort abort;
  ServeConnection serve;

  // On the strand: ends whatever the task waits for.
  void abort_now() {
    // Closing makes a pending wait, accept or read finish with an error, after which the task sees
    // abort.requested and returns; the terminal signal reaches a send that awaits with its slot.
    asio::error_code ignored;
    acceptor.close(ignored);
    connection.close(ignored);
    abort.signal.emit(asio::cancellation_type::terminal);
  }
};

namespace {

// A completion token that returns errors as tuple elements instead of throwing them.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Only errno values from the system category count; anything else ends the task.
bool transient_accept_failure(const asio::error_code& error) {
  if (error.category() != asio::system_category()) return false;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO: return true;
    default: return false;
  }
}

bool out_of_descriptors(const asio::error_code& error) {
  return error.category() == asio::system_category() && (error.value() == EMFILE || error.value() == ENFILE);
}

asio::awaitable<void> accept_task(std::shared_ptr<SocketListener::State> state) {
  // Whether this listener stopped accepting for lack of descriptors and has
  // said so; it says so again only after it accepted in between.
  bool paused = false;
  // The timer is bound to the strand so the retry wait runs beside this task's other handlers.
  asio::steady_timer pause(state->strand);
  for (;;) {
    // A connection is waited for before a descriptor is taken for it, and
    // left in the backlog while too few are free.
    auto [waited] = co_await state->acceptor.async_wait(asio::socket_base::wait_read, kTuple);
    // After a drop the wait ends with an error from the closed acceptor; checking the flag first
    // keeps that from being treated as a failure.
    if (state->abort.requested) co_return;
    std::optional<asio::error_code> failure;
    if (waited) {
      failure = waited;
    } else if (descriptors_short()) {
      failure = asio::error_code(EMFILE, asio::system_category());
    } else {
      auto [accepted] = co_await state->acceptor.async_accept(state->connection, kTuple);
      if (state->abort.requested) co_return;
      if (accepted) failure = accepted;
    }
    if (failure) {
      if (!transient_accept_failure(*failure)) co_return;
      // The line is printed once per streak of descriptor shortages; other transient failures
      // retry silently.
      if (out_of_descriptors(*failure) && !paused) {
        paused = true;
        report_accept_paused(state->path);
      }
      pause.expires_after(kAcceptRetryDelay);
      co_await pause.async_wait(kTuple);
      if (state->abort.requested) co_return;
      continue;
    }
    // A successful accept ends the streak, so the next shortage is reported again.
    paused = false;
    const bool go_on = co_await state->serve(state->connection, state->abort);
    asio::error_code ignored;
    // The connection is closed here so the same socket object is free for the next accept.
    state->connection.close(ignored);
    if (!go_on || state->abort.requested) co_return;
  }
}

// Steps 1 to 3 of starting: the listening descriptor, bound at `path`.
std::expected<common::UniqueFd, common::IoError> bind_socket(const std::filesystem::path& path,
                                                             const std::string& occupied) {
  // lstat does not follow a final symbolic link, so a link at the path counts as occupied rather
  // than whatever it points to.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(common::IoError::own(occupied));
    if (::unlink(path.c_str()) != 0) return common::last_os_failure();
  }

  const auto address = common::unix_address(path.native());
  if (!address) return std::unexpected(address.error());

  // The socket is close-on-exec so a spawned program does not inherit it.
  common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return common::last_os_failure();
  if (::bind(fd.get(), address->get(), address->size()) != 0) {
    return common::last_os_failure();
  }
  // On failure the descriptor closes with fd, but the bound socket file stays at path.
  if (::chmod(path.c_str(), 0600) != 0) return common::last_os_failure();
  if (::listen(fd.get(), SOMAXCONN) != 0) return common::last_os_failure();
  return fd;
}

}  // namespace

asio::awaitable<asio::error_code> read_exactly(UnixSocket& connection, asio::mutable_buffer buffer) {
  auto [error, ignored] = co_await asio::async_read(connection, buffer, kTuple);
  co_return error;
}

asio::awaitable<asio::error_code> StreamReader::read_exactly(asio::mutable_buffer buffer) {
  auto* out = static_cast<uint8_t*>(buffer.data());
  size_t wanted = buffer.size();
  // Bounded: each turn hands out buffered bytes or reads at least one more.
  for (;;) {
    // Example: with 10 bytes wanted and 4 buffered, the loop copies 4, empties the buffer and
    // reads more; once wanted reaches 0, extra bytes stay buffered for the next call.
    const size_t n = std::min(wanted, end_ - begin_);
    std::copy_n(buffer_.data() + begin_, n, out);
    begin_ += n;
    out += n;
    wanted -= n;
    if (wanted == 0) co_return asio::error_code{};
    // This is reached only with the buffer fully consumed, so resetting both ends loses nothing.
    begin_ = end_ = 0;
    auto [error, got] = co_await connection_.async_read_some(asio::buffer(buffer_), kTuple);
    if (error) co_return error;
    end_ = got;
  }
}

// System errors keep their errno; others, such as eof, keep only their message.
common::IoError stream_error(const asio::error_code& error) {
  if (error.category() == asio::system_category()) return common::IoError::from_errno(error.value());
  return common::IoError::own(error.message());
}

std::expected<SocketListener, common::IoError> SocketListener::start(const asio::any_io_executor& executor,
                                                                     const std::filesystem::path& path,
                                                                     const std::string& occupied,
                                                                     ServeConnection serve) {
  auto fd = bind_socket(path, occupied);
  if (!fd) return std::unexpected(fd.error());

  auto state = std::make_shared<State>(executor, path.native(), std::move(serve));
  asio::error_code error;
  // The acceptor takes the descriptor only on success; fd keeps it until then, so a failed assign
  // still closes it.
  state->acceptor.assign(asio::local::stream_protocol(), fd->get(), error);
  if (error) return common::os_failure(error.value());
  fd->release();

  // The task holds its own reference to state, keeping it alive after the listener is dropped.
  asio::co_spawn(state->strand, accept_task(state), asio::detached);
  return SocketListener(path, std::move(state));
}

SocketListener& SocketListener::operator=(SocketListener&& other) noexcept {
  if (this != &other) {
    // The listener being replaced is dropped first, so its task ends and its socket file is
    // removed.
    drop();
    path_ = std::move(other.path_);
    state_ = std::move(other.state_);
  }
  return *this;
}

void SocketListener::drop() {
  // A moved-from listener has no state and does nothing, so only one listener drops a given task.
  if (!state_) return;
  state_->abort.requested = true;
  auto strand = state_->strand;
  // The lambda takes the listener's reference, keeping State alive until abort_now has run on the
  // strand.
  asio::post(strand, [state = std::move(state_)] { state->abort_now(); });
  ::unlink(path_.c_str());
}

}  // namespace verdanook::network::daemon
