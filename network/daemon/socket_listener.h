// What the link and relay listeners share: a Unix stream socket file the
// daemon owns, and the accept task that serves one connection at a time.
//
// Starting (both kinds, with their own "... endpoint is occupied" message):
//   1. examine the path without following a final symbolic link: nothing
//      there goes on; a socket (stale, from an earlier run) is removed, and
//      a failure to remove it is returned; anything else is occupied and
//      left untouched;
//   2. bind a listening socket there (a failure is returned);
//   3. chmod 0600 (on failure the socket is closed, its file stays);
//   4. start the accept task.
//
// Accept task: wait for a connection, accept, hand it to `serve` (which
// announces it, pumps it and announces its end), close it, repeat. Later
// connections wait in the backlog meanwhile. While too few descriptors are
// free (descriptors.h) a waiting connection is not accepted: the task
// prints one line, then looks again every kAcceptRetryDelay, and the
// connection waits in the backlog. Transient accept failures (out of descriptors or
// memory, an aborted or interrupted connection) are retried after a short
// pause, so one EMFILE does not cut a moon off until its lease changes; any
// other failure ends the task and the socket accepts nothing more.
//
// Dropping aborts the task without waiting for it (it may be blocked in a
// waiting send that only the dropping thread would drain): the open
// connection is closed, no closing event is sent, and the socket file is
// removed at once, inside the drop, so a late clean-up can never remove a
// newer listener's file.
//
// The context behind `executor` must outlive the SocketListener. Start and
// drop may be called from any one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/strand.hpp>

#include "common/os_error.h"

namespace verdanook::network::daemon {

// Pause before accepting again after a transient accept failure.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

using UnixSocket = asio::local::stream_protocol::socket;

// How a dropped listener stops its task. `requested` turns true at once,
// so no closing event is sent after it; `signal` is emitted on the strand
// and cancels a waiting event send (give its slot to EventSender::send).
struct ListenerAbort {
  std::atomic<bool> requested{false};
  asio::cancellation_signal signal;
};

// Serves one accepted connection to its end, on the listener's strand.
// Gives false when the task should end (the event channel is gone, or the
// listener was dropped).
using ServeConnection = std::function<asio::awaitable<bool>(UnixSocket& connection, ListenerAbort& abort)>;

// Reads exactly `buffer.size()` bytes. The error is asio::error::eof when
// the stream ended first (after any number of the bytes).
asio::awaitable<asio::error_code> read_exactly(UnixSocket& connection, asio::mutable_buffer buffer);

// The reading side of a pump: read_exactly through a buffer, so that one
// system call takes whatever has arrived (a burst of frames) instead of two
// calls per frame. Bytes past the current message only wait in the buffer;
// what a pump accepts and refuses, and when, is as without it.
class StreamReader {
 public:
  static constexpr size_t kCapacity = 64 * 1024;

  explicit StreamReader(UnixSocket& connection) : connection_(connection), buffer_(kCapacity) {}

  // As read_exactly above.
  asio::awaitable<asio::error_code> read_exactly(asio::mutable_buffer buffer);

 private:
  UnixSocket& connection_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0, end_ = 0;  // the bytes read and not yet handed out
};

// A stream failure as the daemon's error value.
common::IoError stream_error(const asio::error_code& error);

class SocketListener {
 public:
  // `occupied` is the message for something other than a socket at `path`.
  static std::expected<SocketListener, common::IoError> start(const asio::any_io_executor& executor,
                                                              const std::filesystem::path& path,
                                                              const std::string& occupied, ServeConnection serve);

  SocketListener(SocketListener&&) noexcept = default;
  SocketListener& operator=(SocketListener&& other) noexcept;
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;
  ~SocketListener() { drop(); }

  const std::filesystem::path& path() const { return path_; }

  struct State;

 private:
  SocketListener(std::filesystem::path path, std::shared_ptr<State> state)
      : path_(std::move(path)), state_(std::move(state)) {}
  void drop();

  std::filesystem::path path_;
  std::shared_ptr<State> state_;
};

}  // namespace verdanook::network::daemon
