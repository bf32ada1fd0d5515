// The loopback test transport: the page and its command table over HTTP on
// 127.0.0.1, so browser tests can drive the real backend in Chromium. Never
// installed; the production window listens on nothing.
//
// Wire contract (the page's side is src/ipc.ts):
//   GET  <path>                   a page from the asset table (path, path.html,
//                                 /index.html), with the content security
//                                 policy, nosniff and no-store
//   POST /__verdanook/invoke      body {cmd, args?}; answer 200 with the
//                                 envelope {ok:true,value} | {ok:false,error}
//   GET  /__verdanook/events      a server-sent event stream, one
//                                 "event: <name>\ndata: <json>\n\n" per event
//
// Who may call (B-2: other local processes, DNS rebinding, cross-site
// requests):
//   - every request: Host is exactly "127.0.0.1:<port>";
//   - /__verdanook/*: X-Verdanook-Token equals the per-launch token (compared
//     in constant time) and Origin, when sent, is "http://127.0.0.1:<port>";
//     invoke also requires Origin (browsers send it on every POST, while a
//     same-origin GET may omit it, so for the event stream the token guards).
// A refused request gets 403 and reaches nothing.
//
// Connections (connection_gate.h): the server reads every request head
// itself, within a deadline for the whole head, and caps the connections
// open at once, a newcomer at the cap taking the place of the one that has
// waited longest for its head; only a request whose head has come takes a
// thread, so slow, idle or silent peers cannot hold up the page's requests.
//
// Events: emit() never blocks. Each open stream has its own queue with a
// bound in bytes; a stream that cannot keep up is dropped (its connection
// ends and the page reconnects), never waited for. At most kMaxEventStreams
// are open; a new one beyond that ends the oldest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/backend/dispatcher.h"
#include "apps/desktop/loopback/connection_gate.h"

namespace verdanook::desktop::loopback {

inline constexpr std::string_view kInvokePath = "/__verdanook/invoke";
inline constexpr std::string_view kEventsPath = "/__verdanook/events";
inline constexpr std::string_view kApiPrefix = "/__verdanook/";
inline constexpr std::string_view kTokenHeader = "X-Verdanook-Token";

// A command message body larger than this is refused (413).
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxEventStreams = 4;
// Bytes of events queued for one stream before it counts as stuck. A full
// terminal output batch is about 1.9 MB of JSON, and output waits for the
// page's acknowledgment, so a healthy stream stays far below this.
inline constexpr std::size_t kMaxQueuedEventBytes = 64 * 1024 * 1024;
// An idle stream sends a comment this often, which also finds a peer gone.
inline constexpr int kKeepAliveSeconds = 10;
// Requests answered on one kept-alive connection before it is closed.
inline constexpr std::size_t kKeepAliveRequests = 1000;
// How long one read or write of a request being served may wait (its head
// is already in: the gate's deadline covers that).
inline constexpr std::chrono::milliseconds kReadTimeout{5000};
inline constexpr std::chrono::milliseconds kWriteTimeout{5000};

// 128 bits from the system's random source, as 32 lower-case hex digits.
std::string new_token();

// The access rule above, as a pure function. `origin` is nullopt when the
// request carries no Origin header; `token` likewise.
struct Access {
  std::string host;    // "127.0.0.1:<port>"
  std::string origin;  // "http://127.0.0.1:<port>"
  std::string token;
};
enum class Endpoint { Page, Invoke, Events };
bool allowed(const Access& access, Endpoint endpoint, std::string_view host, std::optional<std::string_view> origin,
             std::optional<std::string_view> token);

// One server-sent event frame. A payload that holds line breaks is split
// over several data lines, which the reader joins back with "\n" (JSON
// does not care). Fails for an event name with a line break.
std::expected<std::string, std::string> event_frame(std::string_view event, std::string_view payload_json);

// Answers one command message: calls `resolve` exactly once, from any thread.
using CommandHandler = std::function<void(std::string_view cmd, std::string_view args_json, Resolver resolve)>;

class Server {
 public:
  // Binds 127.0.0.1:`port` (0: any free port) and starts serving on its own
  // threads, with the gate's `limits`. `token` is the per-launch token. `on_end`, if given, runs on the
  // serving thread when serving ends, whether through stop() or a failure.
  // Fails with one line of text.
  static std::expected<std::unique_ptr<Server>, std::string> start(uint16_t port, std::string token,
                                                                   CommandHandler handler,
                                                                   std::function<void()> on_end = {},
                                                                   GateLimits limits = {});
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>/#t=<token>": the address that opens the page.
  std::string launch_url() const;

  // Queues one event for every open stream. Never blocks; fails only after
  // stop().
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json);

  // Ends every stream, stops accepting, answers requests still waiting for a
  // command with 503, and joins the server's threads. Idempotent.
  void stop();
  // The number of open event streams (for tests).
  std::size_t open_streams() const;

 private:
  struct State;
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace verdanook::desktop::loopback
