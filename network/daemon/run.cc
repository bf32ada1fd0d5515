#include "network/daemon/run.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/main_guard.h"
#include "network/daemon/config.h"
#include "network/daemon/descriptors.h"
#include "network/daemon/relay.h"
#include "network/daemon/socket_address.h"

namespace verdanook::network::daemon {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using common::IoError;

constexpr auto kTickPeriod = 250ms;
// One byte more than the largest datagram: a longer one shows as full.
constexpr size_t kReceiveBufferSize = kMaxDatagram + 1;
// The most events handled in one turn of the event loop.
constexpr size_t kEventsPerTurn = 64;
// Listener tasks: accepts and pumps, syscall-bound.
constexpr unsigned kListenerThreads = 2;

constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

IoError from_asio(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return IoError::from_errno(ec.value());
  return IoError::own(ec.message());
}

// Sends on the routing task's UDP socket, gathered during one turn of a
// loop and handed to the system together (sendmmsg) when the turn ends or
// the batch is full, in the order the router sent them. A send waits for
// room in the socket buffer; a datagram the system refuses is dropped
// (the router ignores send failures) and the rest still go.
class UdpSender final : public DatagramSender {
 public:
  static constexpr size_t kBatch = 64;
  // A full socket buffer is waited on this long at a time, this many times,
  // before what is left of the batch is dropped.
  static constexpr int kRoomWaitMs = 100;
  static constexpr int kRoomWaits = 50;

  UdpSender(udp::socket& socket, int family, DropCounts& drops) : socket_(socket), family_(family), drops_(drops) {}
  ~UdpSender() override { flush(); }

  void send_to(std::span<const uint8_t> datagram, const wireguard::Endpoint& destination) override {
    if (datagram.size() > kMaxDatagram) return;
    if (pending_ == kBatch) flush();
    Slot& slot = slots_[pending_];
    const socklen_t length = destination.to_sockaddr(family_, slot.to);
    if (length == 0) return;
    slot.to_length = length;
    slot.size = datagram.size();
    std::copy(datagram.begin(), datagram.end(), slot.bytes.begin());
    ++pending_;
  }

  // Sends what the turn gathered.
  void flush() {
    std::array<iovec, kBatch> iov{};
    std::array<mmsghdr, kBatch> messages{};
    for (size_t i = 0; i < pending_; ++i) {
      iov[i] = iovec{slots_[i].bytes.data(), slots_[i].size};
      messages[i].msg_hdr.msg_name = &slots_[i].to;
      messages[i].msg_hdr.msg_namelen = slots_[i].to_length;
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    size_t done = 0;
    int waits = 0;
    // Bounded: each turn sends some, skips one, or spends one of the waits.
    while (done < pending_) {
      const int sent = ::sendmmsg(socket_.native_handle(), messages.data() + done,
                                  static_cast<unsigned>(pending_ - done), MSG_NOSIGNAL);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waits < kRoomWaits) {
        ++waits;
        pollfd room{socket_.native_handle(), POLLOUT, 0};
        (void)::poll(&room, 1, kRoomWaitMs);
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        ++done;  // this one is refused (its destination, say); the rest go
        drops_.add(Drop::Unsent);
      }
    }
    for (; done < pending_; ++done) drops_.add(Drop::Unsent);
    pending_ = 0;
  }

 private:
  struct Slot {
    sockaddr_storage to{};
    socklen_t to_length = 0;
    size_t size = 0;
    std::array<uint8_t, kMaxDatagram> bytes{};
  };
  udp::socket& socket_;
  int family_;
  DropCounts& drops_;
  std::array<Slot, kBatch> slots_{};
  size_t pending_ = 0;
};

std::expected<udp::socket, IoError> bind_udp(asio::io_context& context, const SocketAddress& listen) {
  sockaddr_storage storage{};
  const socklen_t length = listen.to_sockaddr(storage);
  udp::endpoint at;
  std::memcpy(at.data(), &storage, length);
  at.resize(length);
  udp::socket socket(context);
  asio::error_code ec;
  socket.open(at.protocol(), ec);
  // IPv4 peers are reached through mapped addresses on an IPv6 socket, so
  // it must take both families whatever the host's default is.
  if (!ec && listen.family == SocketAddress::Family::V6) socket.set_option(asio::ip::v6_only(false), ec);
  if (!ec) socket.bind(at, ec);
  if (ec) return std::unexpected(from_asio(ec));
  return socket;
}

std::expected<SocketAddress, IoError> bound_address(udp::socket& socket) {
  asio::error_code ec;
  udp::endpoint at = socket.local_endpoint(ec);
  if (ec) return std::unexpected(from_asio(ec));
  auto address = SocketAddress::from_sockaddr(at.data(), static_cast<socklen_t>(at.size()));
  if (!address) return std::unexpected(IoError::from_errno(EAFNOSUPPORT));
  return *address;
}

// What a tick found on disk.
struct TickFinding {
  enum class Kind : uint8_t {
    Unchanged,  // the bytes in force, and what they name on disk still holds
    Failed,     // unreadable or invalid, or something on disk no longer holds
    Changed,    // new bytes (or any, with no router), loaded
  };
  Kind kind = Kind::Unchanged;
  std::optional<IoError> error;                // Failed
  std::shared_ptr<const std::string> bytes;    // Changed
  std::optional<config::Config> config;        // Changed
};

// A tick's file-system work: reads the configuration and compares it with
// the bytes in force (`applied`, null while no router exists); for the same
// bytes examines again what they name on disk (`on_disk`: the links', the
// relay's and the key file's paths), otherwise loads them. Runs on the
// checking thread; touches nothing of the routing task's.
asio::awaitable<TickFinding> examine_configuration(std::string path, std::shared_ptr<const std::string> applied,
                                                   std::shared_ptr<const config::Config> on_disk) {
  TickFinding found;
  auto bytes = config::read_file(path);
  if (!bytes) {
    found.kind = TickFinding::Kind::Failed;
    found.error = std::move(bytes.error());
  } else if (applied && on_disk && *bytes == *applied) {
    if (auto still = config::recheck(*on_disk); !still) {
      found.kind = TickFinding::Kind::Failed;
      found.error = std::move(still.error());
    }
  } else if (auto loaded = config::load_bytes(*bytes); !loaded) {
    found.kind = TickFinding::Kind::Failed;
    found.error = std::move(loaded.error());
  } else {
    found.kind = TickFinding::Kind::Changed;
    found.bytes = std::make_shared<const std::string>(std::move(*bytes));
    found.config = std::move(*loaded);
  }
  co_return found;
}

// The parts of a configuration that recheck examines on disk.
std::shared_ptr<const config::Config> on_disk_part(const config::Config& config) {
  auto part = std::make_shared<config::Config>();
  part->key_file = config.key_file;
  part->links = config.links;
  part->relay_socket = config.relay_socket;
  return part;
}

bool same_relay(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return config::same_path(*a, *b);
}

// Everything the routing task owns. The members are released by
// shut_down in the ending order, not by declaration order.
class Daemon {
 public:
  Daemon(std::string config_path, bool report_drops)
      : config_path_(std::move(config_path)), report_drops_(report_drops) {}
  ~Daemon() { shut_down(); }

  // Start-up steps 2 to 9.
  std::expected<void, IoError> start();
  // Step 10: the loop, until the daemon has to end.
  IoError serve();

 private:
  asio::awaitable<void> receive_datagrams();
  asio::awaitable<void> receive_events();
  asio::awaitable<void> tick_loop();
  void handle(Event& event);
  // A tick with what the checking thread found; an error only when the
  // daemon has to end.
  std::expected<void, IoError> tick(TickFinding found);
  // Tick step 4 and 5: a configuration whose bytes differ from those in
  // force (or any, while no router exists).
  std::expected<void, IoError> apply_config(config::Config config, std::shared_ptr<const std::string> bytes);
  // Puts `router` in force, with the drop counts it keeps and what the
  // checking thread is to examine for it.
  void install(Router router);
  // A configuration that could not be read or loaded: no router remains.
  void stop_routing(const IoError& why);
  std::expected<void, IoError> write_ready(const Router& router);
  // The drop counts as one line on standard error, when asked for and
  // something was dropped since the last line.
  void report_drops();
  void fail(IoError error);
  void shut_down();

  std::string config_path_;
  std::shared_ptr<const std::string> applied_bytes_;
  // What the router in force names on disk, for the checking thread.
  std::shared_ptr<const config::Config> on_disk_;
  SocketAddress listen_;
  common::Uuid planet_id_;
  std::optional<std::string> relay_socket_;

  std::optional<config::Lock> lock_;
  asio::io_context routing_{1};
  // The event channel's own context, never run. Asio 1.22 miscounts the
  // outstanding work of a channel's executor when a waiting send from
  // another thread completes at once (the count reaches zero and the
  // context stops while its loops still wait). Completions go to each
  // waiting coroutine's own executor, so the channel needs none that runs.
  asio::io_context channel_home_;
  asio::io_context listening_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> listening_work_;
  std::vector<std::thread> listener_threads_;
  // The tick's file-system work (reading and examining the configuration)
  // runs here, so that neither its size nor a slow disk holds up routing.
  // Made after the routing context: a check still pending when it goes
  // holds the tick loop, which holds a timer of the routing context.
  asio::io_context checking_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> checking_work_;
  std::thread checking_thread_;

  std::optional<udp::socket> udp_;
  std::optional<UdpSender> udp_sender_;
  std::shared_ptr<TunnelFactory> tunnels_ = wireguard_tunnels();
  std::optional<Router> router_;
  std::shared_ptr<EventChannel> events_;
  std::optional<Relay> relay_;
  Listeners listeners_;
  LinkSenders senders_;
  std::optional<IoError> fatal_;
  bool shut_down_ = false;
  // Datagrams from other planets (by UDP or the relay) and the router's own
  // sends; the relay client's messages; each link's in its listener.
  std::shared_ptr<DropCounts> planet_drops_ = std::make_shared<DropCounts>();
  std::shared_ptr<DropCounts> relay_drops_ = std::make_shared<DropCounts>();
  bool report_drops_ = false;
  uint64_t reported_drops_ = 0;
};

std::expected<void, IoError> Daemon::start() {
  auto lock = config::Lock::acquire(config_path_);
  if (!lock) return std::unexpected(lock.error());
  lock_.emplace(std::move(*lock));

  auto loaded = config::load(config_path_);
  if (!loaded) return std::unexpected(loaded.error());
  applied_bytes_ = std::make_shared<const std::string>(std::move(loaded->bytes));
  listen_ = loaded->config.listen;
  planet_id_ = loaded->config.planet_id;
  relay_socket_ = loaded->config.relay_socket;

  auto socket = bind_udp(routing_, listen_);
  if (!socket) return std::unexpected(socket.error());
  udp_.emplace(std::move(*socket));
  udp_sender_.emplace(*udp_, listen_.socket_family(), *planet_drops_);

  auto router = Router::reload(std::move(loaded->config), std::nullopt, tunnels_);
  if (!router) return std::unexpected(router.error());
  install(std::move(*router));

  events_ = make_event_channel(channel_home_.get_executor());
  listening_work_.emplace(listening_.get_executor());
  for (unsigned i = 0; i < kListenerThreads; ++i) listener_threads_.emplace_back([this] { listening_.run(); });
  checking_work_.emplace(checking_.get_executor());
  checking_thread_ = std::thread([this] { checking_.run(); });

  if (relay_socket_) {
    auto relay = Relay::start(listening_.get_executor(), *relay_socket_, EventSender(events_), relay_drops_);
    if (!relay) return std::unexpected(relay.error());
    relay_.emplace(std::move(*relay));
  }
  if (auto started = links(*router_, listeners_, senders_, EventSender(events_), listening_.get_executor()); !started) {
    return std::unexpected(started.error());
  }
  return write_ready(*router_);
}

std::expected<void, IoError> Daemon::write_ready(const Router& router) {
  auto bound = bound_address(*udp_);
  if (!bound) return std::unexpected(bound.error());
  // The key the tunnels were made with, not a second read of the file.
  return config::ready(config_path_, router.config(), *bound, config::public_key_text(router.private_key()));
}

IoError Daemon::serve() {
  // A loop never ends on its own; should one throw (memory exhausted), the
  // exception leaves run() and the program ends with its message, rather
  // than going on without that source.
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(routing_, receive_datagrams(), rethrow);
  asio::co_spawn(routing_, receive_events(), rethrow);
  asio::co_spawn(routing_, tick_loop(), rethrow);
  routing_.run();
  IoError error = fatal_ ? std::move(*fatal_) : IoError::own("the routing task ended");
  shut_down();
  return error;
}

void Daemon::fail(IoError error) {
  if (!fatal_) fatal_ = std::move(error);
  routing_.stop();
}

asio::awaitable<void> Daemon::receive_datagrams() {
  co_await daemon::receive_datagrams(
      *udp_,
      [this](std::span<const uint8_t> datagram, const udp::endpoint& from) {
        if (!router_) return planet_drops_->add(Drop::Unrouted);
        auto source = wireguard::Endpoint::from_sockaddr(from.data(), static_cast<socklen_t>(from.size()));
        if (!source) return planet_drops_->add(Drop::Refused);
        router_->datagram(*udp_sender_, datagram, *source, senders_);
      },
      nullptr, [this] { udp_sender_->flush(); }, planet_drops_.get());
}

asio::awaitable<void> Daemon::receive_events() {
  for (;;) {
    auto [ec, event] = co_await events_->async_receive(as_result);
    if (ec) co_return;  // closed: the daemon is ending
    handle(event);
    // Events already waiting are taken without a round through the
    // context each, a bounded number so that datagrams and ticks still
    // take their turns.
    for (size_t taken = 1; taken < kEventsPerTurn; ++taken) {
      std::optional<Event> next;
      events_->try_receive([&](asio::error_code error, Event e) {
        if (!error) next.emplace(std::move(e));
      });
      if (!next) break;
      handle(*next);
    }
    udp_sender_->flush();
  }
}

void Daemon::handle(Event& event) {
  std::visit(
      [this](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, LinkConnected> || std::is_same_v<T, LinkClosed>) {
          apply(e, listeners_, senders_);
        } else if constexpr (std::is_same_v<T, LinkFrame>) {
          if (router_ && from_current_listener(listeners_, *e.link)) {
            router_->frame(*udp_sender_, e.link->socket.native(), e.link->lease, e.frame, senders_,
                           TrafficOrigin{e.link->drops.get(), e.link->instance});
          } else {
            e.link->drops->add(Drop::Unrouted);
          }
        } else if constexpr (std::is_same_v<T, RelayConnected>) {
          // Without a router the sender goes here, which turns the client away.
          if (router_) router_->set_relay(std::move(e.sender));
        } else if constexpr (std::is_same_v<T, RelayClosed>) {
          // The relay listener is never replaced while the daemon runs and
          // serves one connection at a time, so this is the end of the
          // connection held, if any; an open one would not be its.
          if (router_ && router_->relay() && !router_->relay()->is_open()) router_->set_relay(std::nullopt);
        } else if constexpr (std::is_same_v<T, RelayDatagram>) {
          if (router_) {
            router_->relayed(e.planet, e.datagram, senders_);
          } else {
            relay_drops_->add(Drop::Unrouted);
          }
        }
      },
      event);
}

asio::awaitable<void> Daemon::tick_loop() {
  asio::steady_timer timer(routing_);
  // Ticks missed while the task was busy fire at once, one after another.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(as_result);
    next += kTickPeriod;
    // Only the tick changes the router and the bytes in force, so what the
    // check is given still holds when its finding comes back. Built before
    // the co_await, not inside it (link.cc).
    auto check =
        asio::co_spawn(checking_, examine_configuration(config_path_, router_ ? applied_bytes_ : nullptr, on_disk_),
                       asio::use_awaitable);
    TickFinding found = co_await std::move(check);
    if (auto ticked = tick(std::move(found)); !ticked) {
      fail(std::move(ticked.error()));
      co_return;
    }
  }
}

std::expected<void, IoError> Daemon::tick(TickFinding found) {
  switch (found.kind) {
    case TickFinding::Kind::Unchanged: break;
    case TickFinding::Kind::Failed: stop_routing(*found.error); break;
    case TickFinding::Kind::Changed:
      if (auto applied = apply_config(std::move(*found.config), std::move(found.bytes)); !applied) return applied;
      break;
  }
  if (router_) {
    router_->tick(*udp_sender_);
    udp_sender_->flush();
  }
  if (report_drops_) report_drops();
  return {};
}

void Daemon::report_drops() {
  uint64_t total = planet_drops_->total() + relay_drops_->total();
  std::string line = "dropped:";
  auto add = [&](std::string_view name, const DropCounts& counts) {
    const std::string text = counts.text();
    if (text.empty()) return;
    if (line.back() != ':') line += ';';
    line += ' ';
    line += name;
    line += ' ';
    line += text;
  };
  for (const auto& [key, listener] : listeners_) {
    total += listener.origin()->drops->total();
    add(listener.socket().filename().native(), *listener.origin()->drops);
  }
  add("relay", *relay_drops_);
  add("planets", *planet_drops_);
  if (total == reported_drops_) return;
  reported_drops_ = total;
  common::write_escaped_failure(STDERR_FILENO, kProgramPrefix, line);
}

void Daemon::stop_routing(const IoError& why) {
  // Running out of descriptors is the daemon's own state, not a fault of
  // the file: routing goes on and the next tick reads again.
  if (!out_of_descriptors(why)) router_.reset();
}

void Daemon::install(Router router) {
  router.set_drops(planet_drops_);
  on_disk_ = on_disk_part(router.config());
  router_.emplace(std::move(router));
}

std::expected<void, IoError> Daemon::apply_config(config::Config config, std::shared_ptr<const std::string> bytes) {
  if (config.listen != listen_ || config.planet_id != planet_id_ || !same_relay(config.relay_socket, relay_socket_)) {
    router_.reset();
    return {};
  }
  auto router = Router::reload(std::move(config), std::exchange(router_, std::nullopt), tunnels_);
  if (!router) return {};
  if (auto started = links(*router, listeners_, senders_, EventSender(events_), listening_.get_executor()); !started) {
    // Listeners that found no descriptor start on a later tick (the bytes
    // stay unapplied, so the next tick reloads); the new router routes for
    // the links that listen meanwhile.
    if (out_of_descriptors(started.error())) install(std::move(*router));
    return {};
  }
  if (auto written = write_ready(*router); !written) return std::unexpected(written.error());
  install(std::move(*router));
  applied_bytes_ = std::move(bytes);
  return {};
}

void Daemon::shut_down() {
  if (shut_down_) return;
  shut_down_ = true;
  senders_.clear();
  listeners_.clear();
  relay_.reset();
  if (events_) events_->close();
  // The listener tasks hold event senders on the routing context: they go
  // with the listener context, before the channel.
  listening_work_.reset();
  listening_.stop();
  for (auto& t : listener_threads_) t.join();
  listener_threads_.clear();
  checking_work_.reset();
  checking_.stop();
  if (checking_thread_.joinable()) checking_thread_.join();
  events_.reset();
  router_.reset();
  udp_sender_.reset();
  udp_.reset();
  lock_.reset();
}

}  // namespace

namespace {

// Datagrams that are already waiting, taken with one system call each
// batch after an asynchronous receive completed, instead of one call and
// one round through the context per datagram.
class WaitingDatagrams {
 public:
  static constexpr size_t kBatch = 32;
  static constexpr size_t kBatchesPerTurn = 4;

  // Hands every waiting datagram to `handle` in order, at most
  // kBatch * kBatchesPerTurn of them; stops at the first batch that comes
  // back empty or failed (the asynchronous receive meets any failure).
  void take(int fd, const DatagramHandler& handle, DropCounts* drops) {
    for (size_t turn = 0; turn < kBatchesPerTurn; ++turn) {
      for (size_t i = 0; i < kBatch; ++i) {
        iov_[i] = iovec{buffers_[i].data(), buffers_[i].size()};
        messages_[i] = mmsghdr{};
        messages_[i].msg_hdr.msg_name = &sources_[i];
        messages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        messages_[i].msg_hdr.msg_iov = &iov_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(fd, messages_.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) return;
      for (int i = 0; i < got; ++i) {
        const mmsghdr& m = messages_[i];
        if (m.msg_len > kMaxDatagram || (m.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
          if (drops) drops->add(Drop::Oversize);
          continue;
        }
        if (m.msg_hdr.msg_namelen > sizeof(sockaddr_in6)) continue;
        udp::endpoint from;
        std::memcpy(from.data(), &sources_[i], m.msg_hdr.msg_namelen);
        from.resize(m.msg_hdr.msg_namelen);
        handle(std::span<const uint8_t>(buffers_[i].data(), m.msg_len), from);
      }
      if (static_cast<size_t>(got) < kBatch) return;
    }
  }

 private:
  std::array<std::array<uint8_t, kReceiveBufferSize>, kBatch> buffers_{};
  std::array<sockaddr_storage, kBatch> sources_{};
  std::array<iovec, kBatch> iov_{};
  std::array<mmsghdr, kBatch> messages_{};
};

}  // namespace

asio::awaitable<void> receive_datagrams(udp::socket& socket, DatagramHandler handle, uint64_t* failures,
                                        std::function<void()> turn_done, DropCounts* drops) {
  std::array<uint8_t, kReceiveBufferSize> buffer{};
  auto waiting = std::make_unique<WaitingDatagrams>();
  udp::endpoint from;
  asio::steady_timer pause(socket.get_executor());
  unsigned failures_in_a_row = 0;
  for (;;) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, as_result);
    if (ec) {
      if (failures) ++*failures;
      if (++failures_in_a_row >= kReceiveErrorsBeforePause) {
        pause.expires_after(kReceiveErrorPause);
        co_await pause.async_wait(as_result);
      }
      continue;
    }
    failures_in_a_row = 0;
    if (n <= kMaxDatagram) {
      handle(std::span<const uint8_t>(buffer.data(), n), from);
    } else if (drops) {
      drops->add(Drop::Oversize);
    }
    waiting->take(socket.native_handle(), handle, drops);
    if (turn_done) turn_done();
  }
}

bool from_current_listener(const Listeners& listeners, const LinkOrigin& origin) {
  auto it = listeners.find(path_key(origin.socket.native()));
  if (it == listeners.end()) return false;
  const Listener& current = it->second;
  return current.instance() == origin.instance && current.lease() == origin.lease &&
         config::same_path(current.socket().native(), origin.socket.native());
}

void apply(LinkConnected& event, const Listeners& listeners, LinkSenders& senders) {
  if (!from_current_listener(listeners, *event.link)) return;
  senders.insert_or_assign(path_key(event.link->socket.native()), std::move(event.sender));
}

void apply(const LinkClosed& event, const Listeners& listeners, LinkSenders& senders) {
  if (!from_current_listener(listeners, *event.link)) return;
  auto held = senders.find(path_key(event.link->socket.native()));
  if (held != senders.end() && !held->second.is_open()) senders.erase(held);
}

std::expected<void, IoError> links(const Router& router, Listeners& listeners, LinkSenders& senders,
                                   const EventSender& events, const asio::any_io_executor& executor) {
  std::erase_if(listeners, [&](const auto& entry) {
    const Listener& listener = entry.second;
    const config::Link* link = router.link_at(listener.socket().native());
    return !link || link->lease != listener.lease();
  });
  std::erase_if(senders, [&](const auto& entry) { return !listeners.contains(entry.first); });
  for (const config::Link& link : router.config().links) {
    std::string key = path_key(link.socket);
    if (listeners.contains(key)) continue;
    auto started = Listener::start(executor, link.socket, link.lease, events);
    if (!started) return std::unexpected(started.error());
    listeners.emplace(std::move(key), std::move(*started));
  }
  return {};
}

IoError run(std::string_view config_path) {
  raise_descriptor_limit();
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(config_path), ec);
  if (ec) return IoError::from_errno(ec.value());
  const char* report = std::getenv(std::string(kDropReportVariable).c_str());
  Daemon daemon(absolute.native(), report != nullptr && *report != '\0');
  if (auto started = daemon.start(); !started) return started.error();
  return daemon.serve();
}

int main_program(int argc, const char* const* argv, int out_fd, int err_fd) {
  if (argc == 2) {
    const IoError error = run(argv[1]);
    common::write_escaped_failure(err_fd, kProgramPrefix, error.message());
    return 1;
  }
  if (argc == 3 && std::string_view(argv[1]) == "keygen") {
    auto made = config::keygen(argv[2], out_fd);
    if (made) return 0;
    common::write_escaped_failure(err_fd, kProgramPrefix, made.error().message());
    return 1;
  }
  common::write_escaped_failure(err_fd, kProgramPrefix, kUsage);
  return 1;
}

}  // namespace verdanook::network::daemon
