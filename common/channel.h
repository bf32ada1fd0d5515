// Thread channels: many senders, one receiver, bounded or unbounded, with
// disconnection. The channel is disconnected for the receiver once every
// sender is gone (it still drains what was queued) and for the senders once
// the receiver is gone (their sends fail, the value is dropped).
//
//   auto [tx, rx] = channel<int>(32);  // or channel<int>() for unbounded
//   tx.send(1);                        // waits while full
//   tx.try_send(2);                    // never waits
//   rx.recv_for(40ms);                 // value, timeout or disconnected
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace verdanook::common {

inline constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

enum class TrySend { Sent, Full, Disconnected };
enum class RecvStatus { Value, Empty, Disconnected };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable readable;  // a value arrived or the last sender left
  std::condition_variable writable;  // room was made or the receiver left
  std::deque<T> queue;
  size_t capacity;
  size_t senders = 1;
  bool receiver = true;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& other) : s_(other.s_) {
    if (s_) {
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
  }
  Sender(Sender&& other) noexcept : s_(std::move(other.s_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender now.
  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      if (--s_->senders == 0) s_->readable.notify_all();
    }
    s_.reset();
  }

  // Waits while the channel is full; false when the receiver is gone.
  bool send(T value) {
    if (!s_) return false;
    std::unique_lock lock(s_->mutex);
    s_->writable.wait(lock, [&] { return !s_->receiver || s_->queue.size() < s_->capacity; });
    if (!s_->receiver) return false;
    s_->queue.push_back(std::move(value));
    s_->readable.notify_one();
    return true;
  }

  TrySend try_send(T value) {
    if (!s_) return TrySend::Disconnected;
    std::lock_guard lock(s_->mutex);
    if (!s_->receiver) return TrySend::Disconnected;
    if (s_->queue.size() >= s_->capacity) return TrySend::Full;
    s_->queue.push_back(std::move(value));
    s_->readable.notify_one();
    return TrySend::Sent;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  // One receive's outcome: the value when status is Value.
  struct Received {
    RecvStatus status;
    std::optional<T> value;
  };

  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // Drops the receiver now: senders fail from here on; queued values are
  // destroyed.
  void reset() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver = false;
      dropped.swap(s_->queue);
      s_->writable.notify_all();
    }
    s_.reset();
  }

  // Waits without limit; Disconnected once empty with no sender left.
  Received recv() { return recv_until_impl(std::nullopt); }
  template <class Rep, class Period>
  Received recv_for(std::chrono::duration<Rep, Period> limit) {
    return recv_until_impl(std::chrono::steady_clock::now() + limit);
  }
  Received recv_until(std::chrono::steady_clock::time_point deadline) { return recv_until_impl(deadline); }
  Received try_recv() { return recv_until_impl(std::chrono::steady_clock::time_point::min()); }

 private:
  Received recv_until_impl(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!s_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lock(s_->mutex);
    auto ready = [&] { return !s_->queue.empty() || s_->senders == 0; };
    if (deadline) {
      s_->readable.wait_until(lock, *deadline, ready);
    } else {
      s_->readable.wait(lock, ready);
    }
    if (!s_->queue.empty()) {
      Received r{RecvStatus::Value, std::move(s_->queue.front())};
      s_->queue.pop_front();
      s_->writable.notify_one();
      return r;
    }
    return {s_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty, std::nullopt};
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A channel holding at most `capacity` (at least 1) queued values, or any
// number with kUnbounded.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity = kUnbounded) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace verdanook::common
