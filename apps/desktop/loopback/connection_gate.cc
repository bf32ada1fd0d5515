#include "apps/desktop/loopback/connection_gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/os_error.h"
#include "common/thread_name.h"

namespace verdanook::desktop::loopback {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr int kListenBacklog = 128;
// Out of descriptors: accepting pauses this long rather than spin on a
// listener that stays readable.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr std::size_t kReadPiece = 16 * 1024;

bool has_head(const std::string& bytes, std::size_t searched_from) {
  return bytes.find(kHeadEnd, searched_from > 3 ? searched_from - 3 : 0) != std::string::npos;
}

}  // namespace

namespace detail {

struct GateState {
  GateLimits limits;
  ConnectionGate::Serve serve;
  std::function<void()> on_end;
  common::UniqueFd listener;
  common::UniqueFd wake;  // eventfd: stop, or a connection handed back
  std::thread gate;

  std::mutex mutex;
  std::condition_variable serving_ended;
  bool stopping = false;
  std::size_t serving = 0;  // threads running Serve
  std::size_t total = 0;    // open connections
  std::deque<std::unique_ptr<Connection>> handed_back;

  std::mutex stop_mutex;

  void notify() {
    const uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
};

}  // namespace detail

namespace {

using detail::GateState;

// Answers one request on its own thread, then hands a kept connection back
// to the gate or closes it.
void serve_one(const std::shared_ptr<GateState>& state, std::unique_ptr<Connection> conn) {
  bool keep = false;
  try {
    keep = state->serve(*conn);
  } catch (...) {
    keep = false;  // the connection ends; the app goes on
  }
  ++conn->served;
  if (keep) {
    std::lock_guard lock(state->mutex);
    if (!state->stopping) {
      state->handed_back.push_back(std::move(conn));
      state->notify();
    }
  }
  conn.reset();
  std::lock_guard lock(state->mutex);
  --state->serving;
  state->serving_ended.notify_all();
}

void dispatch(const std::shared_ptr<GateState>& state, std::unique_ptr<Connection> conn) {
  {
    std::lock_guard lock(state->mutex);
    ++state->serving;
  }
  try {
    std::thread([state, c = std::move(conn)]() mutable { serve_one(state, std::move(c)); }).detach();
  } catch (const std::system_error&) {
    // No thread: the connection (moved into the failed start) is closed.
    std::lock_guard lock(state->mutex);
    --state->serving;
    state->serving_ended.notify_all();
  }
}

// A new connection; the caller has made room for it under the cap.
std::unique_ptr<Connection> admit(const std::shared_ptr<GateState>& state, common::UniqueFd fd,
                                  const sockaddr_in& peer) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
  {
    std::lock_guard lock(state->mutex);
    ++state->total;
  }
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return std::make_unique<Connection>(std::move(fd), ip, ntohs(peer.sin_port), state);
}

enum class HeadRead { Waiting, Complete, Closed };

// Takes what the connection has sent so far, without waiting: a whole head,
// still waiting for one, or closed (gone, failed, or a head past the limit).
HeadRead read_head(Connection& conn, std::size_t max_head_bytes) {
  std::string& bytes = conn.buffered();
  const std::size_t before = bytes.size();
  const std::size_t room = std::min(kReadPiece, max_head_bytes - std::min(before, max_head_bytes));
  if (room == 0) return HeadRead::Closed;
  bytes.resize(before + room);
  const ssize_t got = ::recv(conn.fd(), bytes.data() + before, room, 0);
  const int error = errno;
  bytes.resize(before + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  if (got == 0 || (got < 0 && error != EAGAIN && error != EINTR)) return HeadRead::Closed;
  return got > 0 && has_head(bytes, before) ? HeadRead::Complete : HeadRead::Waiting;
}

struct Waiting {
  std::unique_ptr<Connection> conn;  // nullptr once closed or dispatched
  Clock::time_point since;           // accepted, or handed back after an answer
};

void run_gate(const std::shared_ptr<GateState>& state) {
  common::set_thread_name("vn-loopback-gate");
  const GateLimits& limits = state->limits;
  std::vector<Waiting> waiting;  // in the order they began to wait
  std::vector<pollfd> fds;
  Clock::time_point accept_paused_until{};
  const auto open_connections = [&] {
    std::lock_guard lock(state->mutex);
    return state->total;
  };
  // The connection that gives way to a newcomer at the cap: the one that
  // has waited longest without a complete head, once it has waited
  // drop_after. A head may have come since the last poll: the older ones
  // are read first, and served (or closed, when gone) instead.
  const auto gives_way = [&](Clock::time_point now) -> Waiting* {
    for (Waiting& w : waiting) {
      if (w.conn == nullptr) continue;
      if (now - w.since < limits.drop_after) return nullptr;
      switch (read_head(*w.conn, limits.max_head_bytes)) {
        case HeadRead::Complete: dispatch(state, std::move(w.conn)); break;
        case HeadRead::Closed: w.conn.reset(); break;
        case HeadRead::Waiting: return &w;
      }
    }
    return nullptr;
  };
  while (true) {
    {
      std::lock_guard lock(state->mutex);
      if (state->stopping) break;
    }
    const Clock::time_point now = Clock::now();
    bool room = open_connections() < limits.total;
    // (A connection found gone on the way makes room too.)
    if (!room) room = gives_way(now) != nullptr || open_connections() < limits.total;
    std::erase_if(waiting, [](const Waiting& w) { return w.conn == nullptr; });
    const bool accepting = now >= accept_paused_until && room;
    Clock::time_point wake_at = Clock::time_point::max();
    if (now < accept_paused_until) {
      wake_at = accept_paused_until;
    } else if (!room && !waiting.empty()) {
      wake_at = waiting.front().since + limits.drop_after;
    }  // else at the cap with nobody waiting: a connection's end wakes us
    fds.assign(
        {{state->wake.get(), POLLIN, 0}, {state->listener.get(), static_cast<short>(accepting ? POLLIN : 0), 0}});
    for (const Waiting& w : waiting) {
      fds.push_back({w.conn->fd(), POLLIN, 0});
      wake_at = std::min(wake_at, w.since + limits.head_deadline);
    }
    int timeout = -1;
    if (wake_at != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;  // serving ends; on_end tells
    }
    const std::size_t polled = waiting.size();
    if (fds[0].revents != 0) {
      uint64_t count;
      (void)!::read(state->wake.get(), &count, sizeof count);
      std::deque<std::unique_ptr<Connection>> back;
      {
        std::lock_guard lock(state->mutex);
        back.swap(state->handed_back);
      }
      for (auto& conn : back) {
        // Pipelined bytes may hold a whole head.
        if (has_head(conn->buffered(), 0)) {
          dispatch(state, std::move(conn));
        } else {
          waiting.push_back({std::move(conn), Clock::now()});
        }
      }
    }
    if (fds[1].revents != 0) {
      while (true) {
        Waiting* dropped = nullptr;
        if (open_connections() >= limits.total) {
          dropped = gives_way(Clock::now());
          // The rest wait in the backlog, unless one that had gone made room.
          if (dropped == nullptr && open_connections() >= limits.total) break;
        }
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        const int fd =
            ::accept4(state->listener.get(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            accept_paused_until = Clock::now() + kAcceptPause;
          }
          break;  // EAGAIN: all taken; ECONNABORTED and the like: that one is gone
        }
        if (dropped != nullptr) dropped->conn.reset();
        auto conn = admit(state, common::UniqueFd(fd), peer);
        // A client sends its head right after connecting: often it is here.
        switch (read_head(*conn, limits.max_head_bytes)) {
          case HeadRead::Complete: dispatch(state, std::move(conn)); break;
          case HeadRead::Waiting: waiting.push_back({std::move(conn), Clock::now()}); break;
          case HeadRead::Closed: break;
        }
      }
    }
    for (std::size_t i = 0; i < polled; ++i) {
      Waiting& w = waiting[i];
      if (fds[2 + i].revents == 0 || w.conn == nullptr) continue;
      switch (read_head(*w.conn, limits.max_head_bytes)) {
        case HeadRead::Complete: dispatch(state, std::move(w.conn)); break;
        case HeadRead::Closed: w.conn.reset(); break;
        case HeadRead::Waiting: break;
      }
    }
    const Clock::time_point after = Clock::now();
    std::erase_if(waiting,
                  [&](const Waiting& w) { return w.conn == nullptr || after >= w.since + limits.head_deadline; });
  }
  waiting.clear();
  std::deque<std::unique_ptr<Connection>> back;
  {
    std::lock_guard lock(state->mutex);
    back.swap(state->handed_back);
  }
  back.clear();
  state->listener.reset();
  if (state->on_end) state->on_end();
}

}  // namespace

Connection::Connection(common::UniqueFd fd, std::string peer_ip, int peer_port, std::shared_ptr<detail::GateState> gate)
    : fd_(std::move(fd)), peer_ip_(std::move(peer_ip)), peer_port_(peer_port), gate_(std::move(gate)) {}

Connection::~Connection() {
  fd_.reset();
  std::lock_guard lock(gate_->mutex);
  // The gate may be leaving newcomers in the backlog for want of a place.
  if (gate_->total-- >= gate_->limits.total) gate_->notify();
}

std::expected<std::unique_ptr<ConnectionGate>, std::string> ConnectionGate::open(uint16_t port, GateLimits limits,
                                                                                 Serve serve,
                                                                                 std::function<void()> on_end) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  const auto fail = [&](std::string_view what) {
    const std::string os = common::IoError::last().message();
    return std::unexpected("cannot listen on " + where + ": " + std::string(what) + ": " + os);
  };
  auto state = std::make_shared<GateState>();
  state->limits = limits;
  state->serve = std::move(serve);
  state->on_end = std::move(on_end);
  state->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!state->listener.valid()) return fail("socket");
  const int on = 1;
  ::setsockopt(state->listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail("bind");
  }
  if (::listen(state->listener.get(), kListenBacklog) != 0) return fail("listen");
  socklen_t size = sizeof address;
  if (::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return fail("getsockname");
  }
  state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake.valid()) return fail("eventfd");
  try {
    state->gate = std::thread([state] { run_gate(state); });
  } catch (const std::system_error& e) {
    return std::unexpected("cannot start the loopback server: " + std::string(e.what()));
  }
  return std::unique_ptr<ConnectionGate>(new ConnectionGate(std::move(state), ntohs(address.sin_port)));
}

ConnectionGate::ConnectionGate(std::shared_ptr<detail::GateState> state, uint16_t port)
    : state_(std::move(state)), port_(port) {}

ConnectionGate::~ConnectionGate() { stop(); }

bool ConnectionGate::stopping() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopping;
}

void ConnectionGate::stop() {
  std::lock_guard stop_lock(state_->stop_mutex);
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->notify();
  if (state_->gate.joinable()) state_->gate.join();
  std::unique_lock lock(state_->mutex);
  state_->serving_ended.wait(lock, [&] { return state_->serving == 0; });
}

}  // namespace verdanook::desktop::loopback
