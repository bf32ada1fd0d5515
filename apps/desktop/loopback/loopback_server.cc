#include "apps/desktop/loopback/loopback_server.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "apps/desktop/assets/asset_table.h"
#include "common/hex.h"
#include "common/random.h"

namespace verdanook::desktop::loopback {
namespace {

constexpr std::string_view kLoopbackHost = "127.0.0.1";
// How often a request waiting for its command looks whether the server stops.
constexpr auto kStopCheck = std::chrono::milliseconds(100);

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

struct Server::State {
  httplib::Server http;
  Access access;
  uint16_t port = 0;
  CommandHandler handler;
  std::function<void()> on_end;
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  std::atomic<bool> stopping{false};
  std::atomic<bool> served{false};  // the serving loop has returned
  std::mutex stop_mu;
  std::thread serving;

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
    res.set_content(envelope_json(*reply), "application/json");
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
    res.set_content(reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size(), std::string(asset.mime));
  }
};

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { stop(); }

std::expected<std::unique_ptr<Server>, std::string> Server::start(uint16_t port, std::string token,
                                                                  CommandHandler handler,
                                                                  std::function<void()> on_end) {
  auto state = std::make_unique<State>();
  State* st = state.get();
  st->handler = std::move(handler);
  st->on_end = std::move(on_end);
  auto& http = st->http;
  http.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  http.set_payload_max_length(kMaxBodyBytes);
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(1000);

  http.set_pre_routing_handler([st](const httplib::Request& req, httplib::Response& res) {
    if (st->permits(req)) return httplib::Server::HandlerResponse::Unhandled;
    refuse(res, 403, "forbidden");
    return httplib::Server::HandlerResponse::Handled;
  });
  http.Post(std::string(kInvokePath), [st](const httplib::Request& req, httplib::Response& res) {
    st->serve_invoke(req, res);
  });
  http.Get(std::string(kEventsPath), [st](const httplib::Request&, httplib::Response& res) { st->serve_events(res); });
  http.Get(".*", [](const httplib::Request& req, httplib::Response& res) { State::serve_page(req, res); });
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    refuse(res, 500, "internal error");
  });

  int bound = port == 0 ? http.bind_to_any_port(std::string(kLoopbackHost))
                        : (http.bind_to_port(std::string(kLoopbackHost), port) ? port : -1);
  if (bound <= 0) {
    return std::unexpected("cannot listen on " + std::string(kLoopbackHost) + ":" + std::to_string(port));
  }
  st->port = static_cast<uint16_t>(bound);
  std::string authority = std::string(kLoopbackHost) + ":" + std::to_string(st->port);
  st->access = Access{authority, "http://" + authority, std::move(token)};
  st->serving = std::thread([st] {
    st->http.listen_after_bind();
    st->served = true;
    if (st->on_end) st->on_end();
  });
  // stop() must find the server running, or it would not end the loop.
  while (!st->http.is_running() && !st->served) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
  state_->http.stop();
  if (state_->serving.joinable()) state_->serving.join();
}

std::size_t Server::open_streams() const { return state_->hub->size(); }

}  // namespace verdanook::desktop::loopback
