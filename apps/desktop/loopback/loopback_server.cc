#include "apps/desktop/loopback/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "apps/desktop/assets/asset_table.h"
#include "common/hex.h"
#include "common/random.h"
#include "common/unique_fd.h"

namespace verdanook::desktop::loopback {
namespace {

constexpr std::string_view kLoopbackHost = "127.0.0.1";
// How often a request waiting for its command looks whether the server stops.
constexpr auto kStopCheck = std::chrono::milliseconds(100);
// The most of an answer handed to one socket write.
constexpr std::size_t kWritePiece = std::size_t{1} << 20;

// The events queued for one open stream.
struct Stream {
  std::deque<std::string> frames;
  std::size_t bytes = 0;
  bool ended = false;  // dropped, replaced by a newer stream, or the server closes
};

// Every open stream, oldest first. publish() only appends under the lock;
// each stream's own connection thread takes its frames and writes them.
class EventHub {
 public:
  std::expected<void, std::string> publish(std::string frame) {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(std::string("the page is gone"));
    for (auto& stream : streams_) {
      if (stream->ended) continue;
      if (stream->bytes + frame.size() > kMaxQueuedEventBytes) {
        // A reader this far behind is stuck: drop it rather than grow.
        end(*stream);
        continue;
      }
      stream->bytes += frame.size();
      stream->frames.push_back(frame);
    }
    cv_.notify_all();
    return {};
  }

  // A new stream; at the limit the oldest one ends. nullptr once closed.
  std::shared_ptr<Stream> open() {
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    while (streams_.size() >= kMaxEventStreams) {
      end(*streams_.front());
      streams_.pop_front();
    }
    auto stream = std::make_shared<Stream>();
    streams_.push_back(stream);
    cv_.notify_all();
    return stream;
  }

  void remove(const std::shared_ptr<Stream>& stream) {
    std::lock_guard lock(mu_);
    streams_.remove(stream);
  }

  // Waits up to `timeout` for frames: all queued ones, "" when none came, or
  // nullopt when the stream has ended.
  std::optional<std::string> take(Stream& stream, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return stream.ended || !stream.frames.empty(); });
    if (stream.ended) return std::nullopt;
    std::string out;
    out.reserve(stream.bytes);
    for (auto& frame : stream.frames) out += frame;
    stream.frames.clear();
    stream.bytes = 0;
    return out;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& stream : streams_) end(*stream);
    streams_.clear();
    cv_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return streams_.size();
  }

 private:
  static void end(Stream& stream) {
    stream.ended = true;
    stream.frames.clear();
    stream.bytes = 0;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<Stream>> streams_;
  bool closed_ = false;
};

// One command's answer, handed over from whichever thread resolves it.
class PendingReply {
 public:
  void set(Reply reply) {
    std::lock_guard lock(mu_);
    if (reply_) return;
    reply_ = std::move(reply);
    cv_.notify_all();
  }
  // The reply, or nullopt once `stopping` is set before it came.
  std::optional<Reply> wait(const std::atomic<bool>& stopping) {
    std::unique_lock lock(mu_);
    while (!reply_) {
      if (stopping.load()) return std::nullopt;
      cv_.wait_for(lock, kStopCheck);
    }
    return std::move(reply_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Reply> reply_;
};

bool same_secret(std::string_view given, std::string_view expected) {
  // The token's length is no secret; its bytes are.
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

void refuse(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

// The one value of a header, nullopt when absent; a repeated header is
// `repeated` (which never passes a check).
std::optional<std::string> header(const httplib::Request& req, const char* name, bool& repeated) {
  std::size_t count = req.get_header_value_count(name);
  if (count > 1) repeated = true;
  if (count == 0) return std::nullopt;
  return req.get_header_value(name);
}

}  // namespace

std::string new_token() {
  uint8_t bytes[16];
  common::fill_random(bytes, sizeof bytes);
  return common::to_hex(std::span<const uint8_t>(bytes, sizeof bytes));
}

bool allowed(const Access& access, Endpoint endpoint, std::string_view host, std::optional<std::string_view> origin,
             std::optional<std::string_view> token) {
  if (host != access.host) return false;
  if (endpoint == Endpoint::Page) return true;
  if (!token || !same_secret(*token, access.token)) return false;
  if (origin) return *origin == access.origin;
  return endpoint == Endpoint::Events;
}

std::expected<std::string, std::string> event_frame(std::string_view event, std::string_view payload_json) {
  if (event.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(std::string("an event name cannot hold a line break"));
  }
  std::string frame = "event: ";
  frame += event;
  frame += '\n';
  std::size_t start = 0;
  while (true) {
    std::size_t stop = payload_json.find_first_of("\r\n", start);
    frame += "data: ";
    frame += payload_json.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
    frame += '\n';
    if (stop == std::string_view::npos) break;
    // "\r\n" is one break.
    start = stop + (payload_json.substr(stop, 2) == "\r\n" ? 2 : 1);
  }
  frame += '\n';
  return frame;
}

namespace {

// httplib's request handling, run by us on a connection whose head the gate
// has read: its own accept loop and connection threads are never started.
class Router : public httplib::Server {
 public:
  using httplib::Server::process_request;

  // httplib takes an invalid listening socket for "shutting down" and then
  // ends every answer written by a content provider: while serving it holds
  // a descriptor of ours that it never uses (nor closes) instead.
  Router() : placeholder_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) { svr_sock_ = placeholder_.get(); }
  void shut_down() { svr_sock_ = INVALID_SOCKET; }

 private:
  common::UniqueFd placeholder_;
};

// One connection as httplib reads and writes it: first the bytes the gate
// read (the head and what followed), then the socket, each wait bounded.
// Bytes read past the request stay in the connection for its next one.
class GateStream final : public httplib::Stream {
 public:
  explicit GateStream(Connection& conn) : conn_(conn) {}
  ~GateStream() override { conn_.buffered().erase(0, consumed_); }

  bool is_readable() const override { return consumed_ < conn_.buffered().size() || wait(POLLIN, kReadTimeout); }
  bool is_writable() const override { return wait(POLLOUT, kWriteTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    std::string& buffered = conn_.buffered();
    if (consumed_ == buffered.size()) {
      buffered.clear();
      consumed_ = 0;
      if (!wait(POLLIN, kReadTimeout)) return -1;
      buffered.resize(kReadAhead);
      ssize_t got;
      while ((got = ::recv(conn_.fd(), buffered.data(), buffered.size(), 0)) < 0 && errno == EINTR) {
      }
      buffered.resize(static_cast<size_t>(std::max<ssize_t>(got, 0)));
      if (got <= 0) return got;
    }
    const size_t n = std::min(size, buffered.size() - consumed_);
    std::memcpy(ptr, buffered.data() + consumed_, n);
    consumed_ += n;
    delivered_ += n;
    return static_cast<ssize_t>(n);
  }
  // Bytes httplib has read through this stream.
  size_t delivered() const { return delivered_; }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait(POLLOUT, kWriteTimeout)) return -1;
    ssize_t sent;
    while ((sent = ::send(conn_.fd(), ptr, size, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (sent < 0 && errno == EAGAIN) return 0;  // httplib writes the rest again
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = conn_.peer_ip();
    port = conn_.peer_port();
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(conn_.fd(), reinterpret_cast<sockaddr*>(&local), &size) == 0) {
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    }
    ip = text;
    port = ntohs(local.sin_port);
  }
  socket_t socket() const override { return conn_.fd(); }

 private:
  static constexpr size_t kReadAhead = 64 * 1024;

  bool wait(short events, std::chrono::milliseconds limit) const {
    pollfd fd{conn_.fd(), events, 0};
    int n;
    while ((n = ::poll(&fd, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    return n > 0 && (fd.revents & (events | POLLHUP | POLLERR)) != 0;
  }

  Connection& conn_;
  size_t consumed_ = 0;  // of conn_.buffered()
  size_t delivered_ = 0;
};

// A request declares a body: its refusal (made before the body is read)
// ends the connection, whose next bytes would be that body.
bool declares_body(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

}  // namespace

struct Server::State {
  Router http;
  Access access;
  uint16_t port = 0;
  CommandHandler handler;
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  std::atomic<bool> stopping{false};
  std::mutex stop_mu;
  std::unique_ptr<ConnectionGate> gate;

  // One request on a connection whose head has come; true keeps it open,
  // which needs the request read to its end: a body left unread (a refused
  // request's) would be taken for the next head.
  bool serve(Connection& conn) {
    const size_t head = conn.buffered().find("\r\n\r\n") + 4;
    GateStream stream(conn);
    const bool last = conn.served + 1 >= kKeepAliveRequests || stopping.load();
    std::optional<size_t> body = 0;  // nullopt: not known from the head
    const auto setup = [&](httplib::Request& req) {
      if (req.has_header("Transfer-Encoding")) {
        body.reset();
      } else if (req.has_header("Content-Length")) {
        const std::string length = req.get_header_value("Content-Length");
        size_t n = 0;
        const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
        body = ec == std::errc() && end == length.data() + length.size() ? std::optional<size_t>(n) : std::nullopt;
      }
    };
    bool closed = false;
    const bool answered = http.process_request(stream, last, closed, setup);
    return answered && !closed && !last && body && stream.delivered() == head + *body;
  }

  Endpoint endpoint_of(const std::string& path) const {
    if (path == kInvokePath) return Endpoint::Invoke;
    // Every other API path is guarded like the event stream.
    return path.starts_with(kApiPrefix) ? Endpoint::Events : Endpoint::Page;
  }

  bool permits(const httplib::Request& req) const {
    bool repeated = false;
    auto host = header(req, "Host", repeated);
    auto origin = header(req, "Origin", repeated);
    auto token = header(req, std::string(kTokenHeader).c_str(), repeated);
    if (repeated || !host) return false;
    return allowed(access, endpoint_of(req.path), *host, origin, token);
  }

  void serve_invoke(const httplib::Request& req, httplib::Response& res) {
    auto message = read_command_message(req.body);
    if (!message) return refuse(res, 400, message.error());
    auto pending = std::make_shared<PendingReply>();
    handler(message->cmd, message->args_json, [pending](Reply reply) { pending->set(std::move(reply)); });
    auto reply = pending->wait(stopping);
    if (!reply) return refuse(res, 503, "the app is closing");
    res.set_header("Cache-Control", "no-store");
    send_envelope(res, std::move(*reply));
  }

  // The envelope written straight from the reply's buffer: a planet answer
  // may be hundreds of megabytes, and is held (with its budget claim) only
  // until the connection is done with it.
  static void send_envelope(httplib::Response& res, Reply reply) {
    auto held = std::make_shared<const Reply>(std::move(reply));
    const std::string_view head = envelope_head(held->ok);
    const size_t size = head.size() + held->json.size() + kEnvelopeTail.size();
    res.set_content_provider(size, "application/json", [held, head](size_t offset, size_t, httplib::DataSink& sink) {
      const std::string_view parts[] = {head, held->json, kEnvelopeTail};
      for (std::string_view part : parts) {
        if (offset >= part.size()) {
          offset -= part.size();
          continue;
        }
        const size_t n = std::min(part.size() - offset, kWritePiece);
        return sink.write(part.data() + offset, n);
      }
      return false;
    });
  }

  void serve_events(httplib::Response& res) {
    auto stream = hub->open();
    if (!stream) return refuse(res, 503, "the app is closing");
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    auto events = hub;
    res.set_chunked_content_provider(
        "text/event-stream",
        [events, stream, opened = false](std::size_t, httplib::DataSink& sink) mutable {
          std::optional<std::string> chunk;
          if (!opened) {
            opened = true;
            chunk = ": stream open\n\n";  // the page sees the answer at once
          } else {
            chunk = events->take(*stream, std::chrono::seconds(kKeepAliveSeconds));
            if (!chunk) return false;  // ended: close the connection
            if (chunk->empty()) *chunk = ": keep-alive\n\n";
          }
          return sink.write(chunk->data(), chunk->size());
        },
        [events, stream](bool) { events->remove(stream); });
  }

  static void serve_page(const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with(kApiPrefix)) return refuse(res, 404, "not found");
    const Asset& asset = lookup_asset(req.path);
    res.set_header("Content-Security-Policy", std::string(kContentSecurityPolicy));
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    // Sent as stored, never compressed: httplib compresses a body set whole
    // with brotli at its slowest quality (about 0.5 MB/s), which on loopback
    // costs far more than the bytes; a body given by length it sends as is.
    const std::string_view bytes(reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size());
    if (bytes.empty()) return res.set_content(std::string(), std::string(asset.mime));
    res.set_content_provider(bytes.size(), std::string(asset.mime),
                             [bytes](size_t offset, size_t, httplib::DataSink& sink) {
                               return sink.write(bytes.data() + offset, std::min(bytes.size() - offset, kWritePiece));
                             });
  }
};

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { stop(); }

std::expected<std::unique_ptr<Server>, std::string> Server::start(uint16_t port, std::string token,
                                                                  CommandHandler handler, std::function<void()> on_end,
                                                                  GateLimits limits) {
  auto state = std::make_unique<State>();
  State* st = state.get();
  st->handler = std::move(handler);
  auto& http = st->http;
  http.set_payload_max_length(kMaxBodyBytes);

  http.set_keep_alive_max_count(kKeepAliveRequests);
  http.set_pre_routing_handler([st](const httplib::Request& req, httplib::Response& res) {
    if (st->permits(req)) return httplib::Server::HandlerResponse::Unhandled;
    refuse(res, 403, "forbidden");
    if (declares_body(req)) res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  http.Post(std::string(kInvokePath),
            [st](const httplib::Request& req, httplib::Response& res) { st->serve_invoke(req, res); });
  http.Get(std::string(kEventsPath), [st](const httplib::Request&, httplib::Response& res) { st->serve_events(res); });
  http.Get(".*", [](const httplib::Request& req, httplib::Response& res) { State::serve_page(req, res); });
  http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) { refuse(res, 500, "internal error"); });

  auto gate = ConnectionGate::open(port, limits, [st](Connection& conn) { return st->serve(conn); }, std::move(on_end));
  if (!gate) return std::unexpected(gate.error());
  st->gate = std::move(*gate);
  st->port = st->gate->port();
  std::string authority = std::string(kLoopbackHost) + ":" + std::to_string(st->port);
  st->access = Access{authority, "http://" + authority, std::move(token)};
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

uint16_t Server::port() const { return state_->port; }

std::string Server::launch_url() const { return state_->access.origin + "/#t=" + state_->access.token; }

std::expected<void, std::string> Server::emit(std::string_view event, std::string_view payload_json) {
  auto frame = event_frame(event, payload_json);
  if (!frame) return std::unexpected(frame.error());
  return state_->hub->publish(std::move(*frame));
}

void Server::stop() {
  std::lock_guard lock(state_->stop_mu);
  state_->stopping = true;
  state_->hub->close();
  state_->http.shut_down();
  state_->gate->stop();
}

std::size_t Server::open_streams() const { return state_->hub->size(); }

}  // namespace verdanook::desktop::loopback
