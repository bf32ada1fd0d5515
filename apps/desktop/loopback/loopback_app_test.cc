// The loopback executable from outside, as the page and other local
// processes meet it: each request is served on a thread of its own that
// ends with it, yet the session children it starts run on and end only
// with the app; and local connections without the token, however many and
// however slow, never keep the page's requests out.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/backend/testing/registry_fixture.h"
#include "apps/desktop/loopback/loopback_test_support.h"
#include "common/json_parse.h"
#include "common/socket_io.h"
#include "common/spawn.h"
#include "tests/support/testing.h"

namespace verdanook::desktop::loopback {
namespace {

using namespace std::chrono_literals;
using namespace loopback_testing;
using desktop::testing::Event;
using desktop::testing::StateRoot;
namespace json = common::json;
namespace support = ::verdanook::testing;

// verdanook-desktop-loopback on a state root of its own, started at once;
// killed outright (SIGKILL) at the end unless the test did so.
class App {
 public:
  explicit App(const StateRoot& state) {
    common::SpawnOptions options;
    options.argv = {support::binary_dir() + "/desktop/bin/verdanook-desktop-loopback"};
    std::vector<std::string> env = {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                                    "HOME=" + state.root()};
    for (const auto& [name, value] : state.env()) env.push_back(name + "=" + value);
    options.environment = env;
    options.stderr_mode = common::StreamMode::Inherit;
    auto started = common::spawn(options);
    if (!started) {
      ADD_FAILURE() << "cannot start " << options.argv[0] << ": " << started.error().message();
      return;
    }
    child_ = std::move(*started);
    // Its first line: http://127.0.0.1:<port>/#t=<token>
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + support::kPatience;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{child_->stdout_fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(child_->stdout_fd.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    constexpr std::string_view kStart = "http://127.0.0.1:";
    const size_t port_end = line.find("/#t=");
    if (!line.starts_with(kStart) || port_end == std::string::npos) {
      ADD_FAILURE() << "no address from the app: " << line;
      return;
    }
    port_ = static_cast<uint16_t>(std::stoul(line.substr(kStart.size(), port_end - kStart.size())));
    token_ = line.substr(port_end + 4, 32);
    authority_ = "127.0.0.1:" + std::to_string(port_);
  }
  ~App() { kill(); }

  bool started() const { return port_ != 0; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  uint16_t port() const { return port_; }
  const std::string& authority() const { return authority_; }
  const std::string& token() const { return token_; }
  httplib::Headers api_headers() const {
    return {{std::string(kTokenHeader), token_}, {"Origin", "http://" + authority_}};
  }

  // One command on a connection of its own, which ends with the answer (so
  // does the app's thread that served it). The envelope, or nullopt when no
  // answer came.
  std::optional<json::Document> invoke(std::string_view cmd, std::string_view args_json = "") const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(kDeadline);
    client.set_read_timeout(kDeadline);
    std::string body = "{\"cmd\":\"" + std::string(cmd) + "\"";
    if (!args_json.empty()) body += ",\"args\":" + std::string(args_json);
    body += "}";
    auto r = client.Post(std::string(kInvokePath), api_headers(), body, "application/json");
    if (!r || r->status != 200) {
      ADD_FAILURE() << cmd << ": " << (r ? std::to_string(r->status) + " " + r->body : httplib::to_string(r.error()));
      return std::nullopt;
    }
    auto doc = json::parse(r->body);
    if (!doc) return std::nullopt;
    const json::Value* ok = doc->find_last("ok");
    if (ok == nullptr || !ok->boolean()) {
      ADD_FAILURE() << cmd << ": " << r->body;
      return std::nullopt;
    }
    return std::move(*doc);
  }

  void kill() {
    if (!child_) return;
    (void)child_->kill(SIGKILL);
    (void)child_->wait();
    child_.reset();
  }

 private:
  std::optional<common::Child> child_;
  uint16_t port_ = 0;
  std::string token_;
  std::string authority_;
};

// The events of a stream's text so far, in order.
std::vector<Event> events_in(std::string_view text) {
  std::vector<Event> out;
  size_t at = 0;
  for (size_t end; (end = text.find("\n\n", at)) != std::string_view::npos; at = end + 2) {
    const std::string_view frame = text.substr(at, end - at);
    if (!frame.starts_with("event: ")) continue;  // a comment
    const size_t data = frame.find("\ndata: ");
    if (data == std::string_view::npos) continue;
    out.push_back({std::string(frame.substr(7, data - 7)), std::string(frame.substr(data + 7)), {}});
  }
  return out;
}

// Reads an event stream as the page does, acknowledging each output event
// once (the app sends the next only then).
class Follower {
 public:
  Follower(const App& app, StreamReader& stream) : app_(app), stream_(stream) {}

  // Reads on until `done` holds for the events so far; false when it does
  // not within the patience.
  bool until(const std::function<bool(const std::vector<Event>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + support::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::vector<Event> events = events_in(stream_.text());
      for (; acknowledged_ < events.size(); ++acknowledged_) {
        const Event& e = events[acknowledged_];
        if (e.name != "terminal://output" && e.name != "semantic://output") continue;
        const std::string command = e.name.starts_with("terminal") ? "terminal_ack" : "semantic_ack";
        if (!app_.invoke(command, R"({"request":{"handle":")" + desktop::testing::field_json(e.payload, "handle") +
                                      R"(","sequence":)" + desktop::testing::field_json(e.payload, "sequence") +
                                      "}}")) {
          return false;
        }
      }
      if (done(events)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  const App& app_;
  StreamReader& stream_;
  size_t acknowledged_ = 0;  // events looked at so far
};

// The bytes of every `name` event so far.
std::string output_of(const std::vector<Event>& events, std::string_view name) {
  std::string out;
  for (const Event& e : events) {
    if (e.name == name) out += desktop::testing::bytes_of(e);
  }
  return out;
}

// The pid the session's CLI recorded once it ran (waits for it), or -1.
pid_t cli_pid(const StateRoot& state, const common::Uuid& session) {
  const std::string path = state.session_dir(session) + "/invocation.json";
  std::string text;
  support::wait_until([&] {
    text = support::exists(path) ? support::read_file(path) : "";
    return text.ends_with('\n');
  });
  const std::string pid = text.empty() ? "" : desktop::testing::field_json(text, "pid");
  return pid.empty() ? -1 : static_cast<pid_t>(std::stol(pid));
}

std::string value_text(const json::Document& envelope, std::string_view key) {
  const json::Value* value = envelope.find_last("value");
  const json::Value* field = value != nullptr ? value->find_last(key) : nullptr;
  return field != nullptr ? std::string(field->text()) : "";
}

// A terminal and a semantic worker, each opened by a request whose
// connection (and serving thread) ended with its answer, still run, read
// and answer; and they end when the app is killed outright, though both are
// deaf to the hangup and to the end of their input that would end them too.
TEST(LoopbackApp, SessionChildrenOutliveTheirRequestAndEndWithTheApp) {
  StateRoot state;
  const common::Uuid terminal_session =
      state.add_session(R"({"ignore_hup": true, "shell": "stty raw -echo; echo ready; cat; exec sleep 300"})");
  const common::Uuid semantic_session = state.add_session(R"({"ignore_eof": true})");
  App app(state);
  ASSERT_TRUE(app.started());
  StreamReader stream(app.port(), app.api_headers());
  ASSERT_TRUE(support::wait_until([&] { return !stream.text().empty(); }));
  Follower page(app, stream);

  auto terminal = app.invoke(
      "terminal_open", R"({"request":{"sessionId":")" + terminal_session.canonical() + R"(","columns":80,"rows":24}})");
  ASSERT_TRUE(terminal);
  const std::string terminal_handle = value_text(*terminal, "handle");
  auto semantic = app.invoke("semantic_open", R"({"request":{"sessionId":")" + semantic_session.canonical() + "\"}}");
  ASSERT_TRUE(semantic);
  const std::string semantic_handle = value_text(*semantic, "handle");
  const pid_t children[] = {cli_pid(state, terminal_session), cli_pid(state, semantic_session)};
  for (pid_t child : children) ASSERT_GT(child, 0) << "a session CLI ended before it recorded its start";

  EXPECT_TRUE(page.until([](const std::vector<Event>& events) {
    return output_of(events, "terminal://output").find("ready") != std::string::npos;
  })) << stream.text();
  ASSERT_TRUE(app.invoke("terminal_write", R"({"request":{"handle":")" + terminal_handle + R"(","data":"ping"}})"));
  EXPECT_TRUE(page.until([](const std::vector<Event>& events) {
    const std::string out = output_of(events, "terminal://output");
    return out.find("ping", out.find("ready")) != std::string::npos;
  })) << stream.text();
  ASSERT_TRUE(app.invoke("semantic_send",
                         R"({"request":{"handle":")" + semantic_handle + R"(","command":{"type":"get_state"}}})"));
  EXPECT_TRUE(page.until([](const std::vector<Event>& events) {
    return output_of(events, "semantic://output").find(R"("command":"get_state","success":true)") != std::string::npos;
  })) << stream.text();
  for (const Event& e : events_in(stream.text())) {
    EXPECT_FALSE(e.name.ends_with("://exit") || e.name.ends_with("://error")) << e.name << " " << e.payload;
  }
  for (pid_t child : children) EXPECT_FALSE(support::process_ended(child)) << "pid " << child;

  app.kill();
  for (pid_t child : children) {
    EXPECT_TRUE(support::wait_until([&] { return support::process_ended(child); })) << "pid " << child;
    if (!support::process_ended(child)) ::kill(child, SIGKILL);  // not left behind by a failing run
  }
}

// Whether the app has closed `fd` (or reset it, or it never connected);
// what it sent is read. One still connecting is not.
bool dropped(int fd) {
  char buffer[512];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR && errno != ENOTCONN);
}

// A connection to the app that does not wait for the handshake.
common::UniqueFd connect_now(uint16_t port) {
  common::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(sock.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  return sock;
}

// More local connections than the app holds at once, without the token:
// 100 that never send a byte and 40 that send a head a line at a time and
// never finish it, each opened again as soon as the app drops it. The
// page's requests, whose heads come at once, are all answered while the
// crowd keeps up its pressure.
TEST(LoopbackApp, ALocalCrowdWithoutTheTokenDoesNotLockThePageOut) {
  constexpr size_t kSilent = 100, kDribbling = 40, kPageRequests = 5;
  static_assert(kSilent + kDribbling > kMaxConnections);
  StateRoot state;
  App app(state);
  ASSERT_TRUE(app.started());
  struct Intruder {
    common::UniqueFd fd;
    bool dribbles;
  };
  std::vector<Intruder> crowd;
  for (size_t i = 0; i < kSilent + kDribbling; ++i) {
    crowd.push_back({connect_from("127.0.0.1", app.port()), i >= kSilent});
    ASSERT_TRUE(crowd.back().fd.valid()) << i;
    if (crowd.back().dribbles) (void)::send(crowd.back().fd.get(), "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
  }
  std::atomic<bool> done{false};
  std::atomic<size_t> rounds{0}, reopened{0};
  std::thread pressure([&] {
    for (int round = 0; round < 1200 && !done; ++round) {  // two minutes at most
      for (Intruder& intruder : crowd) {
        if (dropped(intruder.fd.get())) {
          intruder.fd = connect_now(app.port());
          ++reopened;
        } else if (intruder.dribbles) {
          (void)::send(intruder.fd.get(), "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
      ++rounds;
      std::this_thread::sleep_for(100ms);
    }
  });
  ASSERT_TRUE(support::wait_until([&] { return rounds >= 3; }));  // the dribbling is under way

  for (size_t i = 0; i < kPageRequests; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const bool answered = app.invoke("bootstrap").has_value();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(answered) << i;
    std::printf("page request %zu %s after %lld ms\n", i, answered ? "answered" : "failed",
                static_cast<long long>(took.count()));
  }
  // The page got its places from the crowd, which was past the cap.
  EXPECT_TRUE(support::wait_until([&] { return reopened >= 1; }));
  done = true;
  pressure.join();
}

// Two hundred requests from the page at once, more than the app holds
// connections: each is answered, none is refused; those past the cap wait.
TEST(LoopbackApp, TwoHundredConcurrentRequestsAreAllAnswered) {
  constexpr size_t kRequests = 200;
  static_assert(kRequests > kMaxConnections);
  StateRoot state;
  App app(state);
  ASSERT_TRUE(app.started());
  const std::string request = invoke_request(app.authority(), app.token(), R"({"cmd":"window_start_dragging"})");
  std::vector<common::UniqueFd> connections;
  for (size_t i = 0; i < kRequests; ++i) {
    connections.push_back(connect_from("127.0.0.1", app.port()));
    ASSERT_TRUE(connections.back().valid()) << i;
    ASSERT_TRUE(common::send_all(connections.back().get(), request)) << i;
  }
  std::vector<std::string> got(kRequests);
  std::vector<bool> ended(kRequests, false);
  const auto finished = [&](size_t i) { return ended[i] || answer_size(got[i]) != 0; };
  const auto deadline = std::chrono::steady_clock::now() + support::kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < kRequests; ++i) {
      if (finished(i)) continue;
      fds.push_back({connections[i].get(), POLLIN, 0});
      which.push_back(i);
    }
    if (fds.empty()) break;
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fds[k].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        got[which[k]].append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ended[which[k]] = true;
      }
    }
  }
  size_t answered = 0;
  for (size_t i = 0; i < kRequests; ++i) {
    const bool ok = got[i].starts_with("HTTP/1.1 200 OK") && got[i].ends_with(R"({"ok":true,"value":null})");
    answered += ok;
    EXPECT_TRUE(ok) << "request " << i << (ended[i] ? " (connection ended)" : "") << ": " << got[i];
  }
  EXPECT_EQ(answered, kRequests);
}

}  // namespace
}  // namespace verdanook::desktop::loopback
