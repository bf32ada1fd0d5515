// verdanook-guest-test: the guest agent's AF_VSOCK builds tested where they
// belong, inside the QEMU test guest, on its vsock loopback (context 1).
// The guest's init runs it once ("vzl.run=verdanook-guest-test") and powers
// off; the host side (test_guest_test.cc) reads its console lines:
//   guest-test: ok <case>
//   guest-test: FAIL <case>: <why>
//   guest-test: figure <name> <value>
//   guest-test: done
// With a tool's name first ("verdanook-guest-test serve PATH", ...) it is
// instead one of the peers the VM host's tests start from the console (see
// kTools). Either way it refuses to start unless the kernel command line
// carries the test guest's marker: anywhere else a vsock peer may be a real
// host.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/vm_sockets.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fd_io.h"
#include "common/file_read.h"
#include "common/hex.h"
#include "common/os_error.h"
#include "common/sha256.h"
#include "common/socket_io.h"
#include "common/spawn.h"
#include "common/test_guest.h"
#include "common/unique_fd.h"
#include "common/unix_address.h"
#include "guest/bridge.h"

namespace {

using common_fd = verdanook::common::UniqueFd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Everything here runs on an emulated CPU, maybe on a loaded machine: waits
// are long and always bounded.
constexpr auto kPatience = 120s;
constexpr int kSocketTimeoutSeconds = 60;
constexpr uint32_t kLoopbackCid = VMADDR_CID_LOCAL;
constexpr const char* kWorkDir = "/run/guest-test";

void say(const std::string& line) {
  std::string whole = "guest-test: " + line + "\n";
  (void)!::write(STDOUT_FILENO, whole.data(), whole.size());
}

std::string os_text(int code) { return verdanook::common::os_error_text(code); }

void set_timeouts(int fd) {
  timeval tv{kSocketTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::expected<common_fd, int> vsock_connect(uint32_t cid, uint32_t port) {
  common_fd fd(::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  sockaddr_vm addr{};
  addr.svm_family = AF_VSOCK;
  addr.svm_cid = cid;
  addr.svm_port = port;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno);
  set_timeouts(fd.get());
  return fd;
}

std::expected<common_fd, int> tcp_connect(uint16_t port) {
  common_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno);
  set_timeouts(fd.get());
  return fd;
}

// Retries `connect` while nothing listens yet (the agent is starting).
std::expected<common_fd, int> connect_when_listening(const std::function<std::expected<common_fd, int>()>& connect) {
  const auto deadline = Clock::now() + kPatience;
  for (;;) {
    auto fd = connect();
    if (fd || (fd.error() != ECONNRESET && fd.error() != ECONNREFUSED) || Clock::now() > deadline) return fd;
    std::this_thread::sleep_for(50ms);
  }
}

bool write_all(int fd, const char* data, size_t size) {
  return verdanook::common::send_all(fd, std::string_view(data, size)).has_value();
}

// Everything until the end of input (at most 64 MiB), or the errno that
// stopped the read.
std::expected<std::string, int> read_to_end(int fd) {
  auto all = verdanook::common::read_at_most(fd, 64 << 20);
  if (!all) return std::unexpected(all.error().code ? all.error().code : EFBIG);
  return std::move(*all);
}

// Exactly `size` bytes, or what came before the end or an error.
std::string read_exactly(int fd, size_t size) {
  std::string out(size, '\0');
  size_t got = 0;
  while (got < size) {
    auto n = verdanook::common::read_some(fd, out.data() + got, size - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

// Sends `message` and expects it back from an echo peer.
bool round_trip(int fd, const std::string& message) {
  return write_all(fd, message.data(), message.size()) && read_exactly(fd, message.size()) == message;
}

// A connection the agent closed without passing it on: the end of input
// before any byte (or a reset, which a vsock close with nothing read gives).
std::string closed_without_data(int fd) {
  auto rest = read_to_end(fd);
  if (!rest) return rest.error() == ECONNRESET ? "" : "read failed: " + os_text(rest.error());
  if (!rest->empty()) return "got " + std::to_string(rest->size()) + " bytes";
  return "";
}

// An echo server on a listening socket: each connection gets back what it
// sends, and the end of its input when it ends its own.
class EchoServer {
 public:
  explicit EchoServer(common_fd listener) : state_(std::make_shared<State>()), listener_(std::move(listener)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() { stop(); }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  int live() const { return state_->live.load(); }
  int accepted() const { return state_->accepted.load(); }
  // Stops accepting and closes the listening socket.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    listener_.reset();
  }

 private:
  struct State {
    std::atomic<int> live{0};
    std::atomic<int> accepted{0};
  };

  void serve() {
    while (!stopping_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      common_fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      state_->accepted.fetch_add(1);
      state_->live.fetch_add(1);
      std::thread([state = state_, c = std::make_shared<common_fd>(std::move(conn))] {
        char buf[65536];
        for (;;) {
          auto n = verdanook::common::read_some(c->get(), buf, sizeof buf);
          if (!n || *n == 0 || !write_all(c->get(), buf, *n)) break;
        }
        ::shutdown(c->get(), SHUT_WR);
        // Until the peer closes too, so `live` counts the whole connection.
        char drain[4096];
        while (::read(c->get(), drain, sizeof drain) > 0) {
        }
        c->reset();
        state->live.fetch_sub(1);
      }).detach();
    }
  }

  std::shared_ptr<State> state_;
  common_fd listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::expected<common_fd, std::string> listen_unix(const std::string& path) {
  common_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 128) != 0)
    return std::unexpected("cannot listen on " + path + ": " + os_text(errno));
  return fd;
}

std::expected<common_fd, std::string> listen_vsock(uint32_t port) {
  common_fd fd(::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_vm addr{};
  addr.svm_family = AF_VSOCK;
  addr.svm_cid = VMADDR_CID_ANY;
  addr.svm_port = port;
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 128) != 0)
    return std::unexpected("cannot listen on vsock port " + std::to_string(port) + ": " + os_text(errno));
  return fd;
}

// The guest agent under test, its standard error collected.
class Agent {
 public:
  static std::expected<std::unique_ptr<Agent>, std::string> start(std::vector<std::string> argv) {
    verdanook::common::SpawnOptions options;
    options.argv = std::move(argv);
    options.stdout_mode = verdanook::common::StreamMode::Null;
    options.stderr_mode = verdanook::common::StreamMode::Pipe;
    auto child = verdanook::common::spawn(options);
    if (!child) return std::unexpected("cannot start " + options.argv[0] + ": " + os_text(child.error().code));
    return std::unique_ptr<Agent>(new Agent(std::move(*child)));
  }
  ~Agent() {
    (void)child_.kill(SIGKILL);
    (void)child_.wait();
    if (reader_.joinable()) reader_.join();
  }
  std::string stderr_text() const {
    std::lock_guard lock(mutex_);
    return err_;
  }
  pid_t pid() const { return child_.pid(); }
  // Waits for the agent to end on its own; its exit status, or -1.
  int wait_for_exit() {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      auto status = child_.try_wait();
      if (!status) return -1;
      if (*status) return (*status)->exited ? (*status)->code : 128 + (*status)->signal;
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  // Waits for `line` to appear on standard error after its first `from` bytes.
  bool wait_for_line(const std::string& line, size_t from) const {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (err_.size() > from && err_.find(line + "\n", from) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  explicit Agent(verdanook::common::Child child) : child_(std::move(child)) {
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        auto n = verdanook::common::read_some(child_.stderr_fd.get(), buf, sizeof buf);
        if (!n || *n == 0) return;
        std::lock_guard lock(mutex_);
        err_.append(buf, *n);
      }
    });
  }
  verdanook::common::Child child_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string err_;
};

// The threads of process `pid`; with a `name`, only those of that name. A
// thread starts with its creator's name, so a connection thread's helpers
// count under its name too.
size_t thread_count(uint64_t pid, std::string_view name = {}) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  size_t count = 0;
  if (DIR* dir = ::opendir(task.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      if (name.empty()) {
        ++count;
        continue;
      }
      auto comm = verdanook::common::read_regular_file(task + "/" + entry->d_name + "/comm", 64);
      if (comm && *comm == std::string(name) + "\n") ++count;
    }
    ::closedir(dir);
  }
  return count;
}

// Waits (bounded) until `pid` has at most `most` threads (named `name`, if
// given); the count it saw last. The agent ends a connection's threads only
// after it has stopped counting the connection, so once they are gone its
// slot is free.
size_t await_threads(uint64_t pid, size_t most, std::string_view name = {}) {
  const auto deadline = Clock::now() + kPatience;
  size_t count = thread_count(pid, name);
  while (count > most && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    count = thread_count(pid, name);
  }
  return count;
}

// Ends one of `held`, the connections that fill the agent's slots, and
// waits until the agent has let go of its slot: its threads named `name`
// down by one connection's share (every connection runs as many as the
// next). "" or what went wrong.
std::string end_one(std::vector<common_fd>& held, pid_t agent, const char* name) {
  const size_t limit = held.size(), busy = thread_count(agent, name);
  if (busy == 0 || busy % limit != 0)
    return std::to_string(busy) + " " + name + " threads for " + std::to_string(limit) + " connections";
  held.pop_back();
  const size_t rest = busy / limit * (limit - 1);
  if (size_t left = await_threads(agent, rest, name); left > rest)
    return "still " + std::to_string(left) + " " + name + " threads after one connection ended";
  return "";
}

// Runs one case: its body returns "" for success or why it failed.
void check(const std::string& name, const std::function<std::string()>& body) {
  std::string why;
  try {
    why = body();
  } catch (const std::exception& e) {
    why = std::string("exception: ") + e.what();
  }
  say(why.empty() ? "ok " + name : "FAIL " + name + ": " + why);
}

std::string pattern(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Sends `data` from a second thread while this one reads the echo, then
// half-closes; true when the echo is the data and then the end of input.
// `seconds` gets the time it took.
std::string echo_whole(int fd, const std::string& data, double* seconds = nullptr) {
  const auto started = Clock::now();
  std::atomic<bool> sent{false};
  std::thread writer([&] {
    sent = write_all(fd, data.data(), data.size());
    ::shutdown(fd, SHUT_WR);
  });
  auto back = read_to_end(fd);
  writer.join();
  if (seconds) *seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (!sent) return "the write failed";
  if (!back) return "the read failed: " + os_text(back.error());
  if (*back != data)
    return "echo differs: " + std::to_string(back->size()) + " of " + std::to_string(data.size()) + " bytes";
  return "";
}

std::string figure(double bytes, double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f MB/s", seconds > 0 ? bytes / seconds / 1e6 : 0.0);
  return buf;
}

// The production build (host context 2): a peer inside the guest is closed
// without a byte and never reaches the control socket.
void production_build() {
  const std::string socket_path = std::string(kWorkDir) + "/production.sock";
  auto listener = listen_unix(socket_path);
  if (!listener) return check("production-closes-local-peer", [&] { return listener.error(); });
  EchoServer control(std::move(*listener));
  auto agent = Agent::start({"/usr/bin/verdanook-zuzi", "--socket", socket_path, "--port", "5100"});
  check("production-closes-local-peer", [&]() -> std::string {
    if (!agent) return agent.error();
    for (int i = 0; i < 2; ++i) {
      auto conn = connect_when_listening([] { return vsock_connect(kLoopbackCid, 5100); });
      if (!conn) return "connect: " + os_text(conn.error());
      // Something sent first must not reach the control socket either.
      if (i == 1) (void)write_all(conn->get(), "status\n", 7);
      if (auto why = closed_without_data(conn->get()); !why.empty()) return why;
    }
    if (control.accepted() != 0) return "the control socket got a connection";
    if (!(*agent)->stderr_text().empty()) return "printed: " + (*agent)->stderr_text();
    return "";
  });
}

// The production build on a port that is taken: the exact line, status 1.
void production_port_in_use() {
  check("production-port-in-use", [&]() -> std::string {
    auto taken = listen_vsock(5101);
    if (!taken) return taken.error();
    auto agent =
        Agent::start({"/usr/bin/verdanook-zuzi", "--socket", std::string(kWorkDir) + "/unused.sock", "--port", "5101"});
    if (!agent) return agent.error();
    const int status = (*agent)->wait_for_exit();
    const std::string line =
        "verdanook-moon: cannot listen for planet control connections: " + os_text(EADDRINUSE) + "\n";
    if (status != 1) return "status " + std::to_string(status);
    if ((*agent)->stderr_text() != line) return "printed: " + (*agent)->stderr_text();
    return "";
  });
}

// A control connection whose guest control socket is missing ends with
// one line; the agent keeps serving.
void loopback_no_control_socket() {
  constexpr uint32_t port = 5201;
  const std::string missing = std::string(kWorkDir) + "/missing.sock";
  auto agent = Agent::start({"/usr/bin/verdanook-zuzi-loopback", "--socket", missing, "--port", std::to_string(port)});
  check("control-no-socket", [&]() -> std::string {
    if (!agent) return agent.error();
    const std::string line = "verdanook-moon: control connection ended: " + os_text(ENOENT);
    for (int i = 0; i < 2; ++i) {
      const size_t from = (*agent)->stderr_text().size();
      auto conn = connect_when_listening([] { return vsock_connect(kLoopbackCid, port); });
      if (!conn) return "connect: " + os_text(conn.error());
      if (auto why = closed_without_data(conn->get()); !why.empty()) return why;
      if (!(*agent)->wait_for_line(line, from)) return "no line \"" + line + "\"; printed: " + (*agent)->stderr_text();
    }
    return "";
  });
}

// The loopback build's control transport: accept, half-close, the limit.
void loopback_control() {
  const std::string socket_path = std::string(kWorkDir) + "/control.sock";
  constexpr uint32_t port = 5200;
  auto listener = listen_unix(socket_path);
  if (!listener) return check("control-accept", [&] { return listener.error(); });
  EchoServer control(std::move(*listener));
  auto agent =
      Agent::start({"/usr/bin/verdanook-zuzi-loopback", "--socket", socket_path, "--port", std::to_string(port)});
  if (!agent) return check("control-accept", [&] { return agent.error(); });
  auto connect = [] { return vsock_connect(kLoopbackCid, port); };

  check("control-accept", [&]() -> std::string {
    auto conn = connect_when_listening(connect);
    if (!conn) return "connect: " + os_text(conn.error());
    if (!round_trip(conn->get(), "hello\n")) return "no echo";
    return "";
  });

  check("control-half-close", [&]() -> std::string {
    auto conn = connect_when_listening(connect);
    if (!conn) return "connect: " + os_text(conn.error());
    return echo_whole(conn->get(), pattern(1 << 20));
  });

  check("control-transfer", [&]() -> std::string {
    auto conn = connect_when_listening(connect);
    if (!conn) return "connect: " + os_text(conn.error());
    const std::string data = pattern(16 << 20);
    double seconds = 0;
    auto why = echo_whole(conn->get(), data, &seconds);
    if (why.empty()) say("figure control-echo-through-zuzi " + figure(static_cast<double>(data.size()), seconds));
    return why;
  });

  check("control-limit-16", [&]() -> std::string {
    constexpr size_t limit = verdanook::guest::kMaxControlConnections;
    constexpr const char* name = "planet-control";
    // Earlier cases' bridges end a moment after their clients: every slot
    // is free once their threads are gone.
    if (size_t left = await_threads((*agent)->pid(), 0, name); left != 0)
      return std::to_string(left) + " connection threads left from earlier cases";
    std::vector<common_fd> held;
    while (held.size() < limit) {
      auto conn = connect();
      if (!conn) return "connect " + std::to_string(held.size() + 1) + ": " + os_text(conn.error());
      if (!round_trip(conn->get(), "x")) return "connection " + std::to_string(held.size() + 1) + " not bridged";
      held.push_back(std::move(*conn));
    }
    auto extra = connect();
    if (!extra) return "connect 17: " + os_text(extra.error());
    if (auto why = closed_without_data(extra->get()); !why.empty()) return "17th: " + why;
    if (control.live() != static_cast<int>(limit)) return "the control socket holds " + std::to_string(control.live());
    // One ends: a new one is bridged once the agent has let its slot go.
    if (auto why = end_one(held, (*agent)->pid(), name); !why.empty()) return why;
    auto conn = connect();
    if (!conn) return "connect after one ended: " + os_text(conn.error());
    if (!round_trip(conn->get(), "y")) return "no connection bridged after one ended";
    return "";
  });
}

// The loopback build's egress mode: loopback TCP bridged to port 5001 of
// the host, here a server in this guest.
void loopback_egress() {
  constexpr uint16_t tcp_port = 7000;
  auto listener = listen_vsock(5001);
  if (!listener) return check("egress-accept", [&] { return listener.error(); });
  auto host = std::make_unique<EchoServer>(std::move(*listener));
  auto agent = Agent::start({"/usr/bin/verdanook-zuzi-loopback", "--egress-listen", std::to_string(tcp_port)});
  if (!agent) return check("egress-accept", [&] { return agent.error(); });
  auto connect = [] { return tcp_connect(tcp_port); };

  std::vector<common_fd> held;
  check("egress-accept", [&]() -> std::string {
    auto conn = connect_when_listening(connect);
    if (!conn) return "connect: " + os_text(conn.error());
    if (!round_trip(conn->get(), "hello\n")) return "no echo";
    held.push_back(std::move(*conn));
    return "";
  });

  check("egress-loopback-only", [&]() -> std::string {
    // Bound to 127.0.0.1 alone: another loopback address finds no listener.
    common_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(tcp_port);
    addr.sin_addr.s_addr = htonl(0x7f000002);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
      return "127.0.0.2 was accepted";
    if (errno != ECONNREFUSED) return "127.0.0.2: " + os_text(errno);
    return "";
  });

  check("egress-limit-64", [&]() -> std::string {
    constexpr size_t limit = verdanook::guest::kMaxEgressConnections;
    if (held.size() != 1) return "no first connection";
    while (held.size() < limit) {
      auto conn = connect();
      if (!conn) return "connect " + std::to_string(held.size() + 1) + ": " + os_text(conn.error());
      if (!round_trip(conn->get(), "x")) return "connection " + std::to_string(held.size() + 1) + " not bridged";
      held.push_back(std::move(*conn));
    }
    auto extra = connect();
    if (!extra) return "connect 65: " + os_text(extra.error());
    if (auto why = closed_without_data(extra->get()); !why.empty()) return "65th: " + why;
    if (host->live() != static_cast<int>(limit)) return "the host server holds " + std::to_string(host->live());
    // One ends: a new one is bridged once the agent has let its slot go.
    constexpr const char* name = "zuzi-egress";
    if (auto why = end_one(held, (*agent)->pid(), name); !why.empty()) return why;
    auto conn = connect();
    if (!conn) return "connect after one ended: " + os_text(conn.error());
    if (!round_trip(conn->get(), "y")) return "no connection bridged after one ended";
    return "";
  });

  check("egress-closed-port", [&]() -> std::string {
    held.clear();
    host->stop();
    const size_t from = (*agent)->stderr_text().size();
    auto conn = connect();
    if (!conn) return "connect: " + os_text(conn.error());
    if (auto why = closed_without_data(conn->get()); !why.empty()) return why;
    const std::string line = "verdanook-moon: egress connection ended: " + os_text(ECONNRESET);
    if (!(*agent)->wait_for_line(line, from)) return "no line \"" + line + "\"; printed: " + (*agent)->stderr_text();
    return "";
  });
}

// The raw vsock loopback rate, for comparison with the agent's.
void raw_transfer() {
  auto listener = listen_vsock(5300);
  if (!listener) return;
  EchoServer echo(std::move(*listener));
  auto conn = connect_when_listening([] { return vsock_connect(kLoopbackCid, 5300); });
  if (!conn) return;
  const std::string data = pattern(16 << 20);
  double seconds = 0;
  if (echo_whole(conn->get(), data, &seconds).empty())
    say("figure vsock-loopback-echo " + figure(static_cast<double>(data.size()), seconds));
}

// The agent's bridge between a vsock connection and a Unix echo server with
// its own 8 KiB buffers and with 64 KiB ones: what the buffer size is worth
// on a real guest kernel.
void bridge_buffers() {
  const std::string socket_path = std::string(kWorkDir) + "/bench.sock";
  auto unix_listener = listen_unix(socket_path);
  if (!unix_listener) return;
  EchoServer echo(std::move(*unix_listener));
  for (size_t buffer : {size_t{8192}, size_t{65536}}) {
    const uint32_t port = 5400 + static_cast<uint32_t>(buffer / 8192);
    auto listener = listen_vsock(port);
    if (!listener) return;
    std::thread bridge([&, fd = listener->get()] {
      common_fd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
      common_fd unix_conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      auto addr = verdanook::common::unix_address(socket_path);
      if (!conn || !unix_conn || !addr || ::connect(unix_conn.get(), addr->get(), addr->size()) != 0) return;
      (void)verdanook::guest::bridge::forward(std::move(conn), std::move(unix_conn), {.buffer_size = buffer});
    });
    auto conn = connect_when_listening([port] { return vsock_connect(kLoopbackCid, port); });
    if (conn) {
      const std::string data = pattern(16 << 20);
      double seconds = 0;
      if (echo_whole(conn->get(), data, &seconds).empty())
        say("figure bridge-" + std::to_string(buffer / 1024) + "KiB " +
            figure(static_cast<double>(data.size()), seconds));
      conn->reset();
    } else {
      ::shutdown(listener->get(), SHUT_RDWR);
    }
    bridge.join();
  }
}

// --- Console tools ----------------------------------------------------------
// The peers the VM host's end-to-end tests (vm-host/tests/vz_qemu_vsock_test.cc)
// start from the guest's console shell, around the production agent. Each
// reports on the console as "guest-test: <what> <tag> ...", the tag chosen
// by the caller so that every answer can be told apart.

constexpr size_t kHeaderLimit = 64;          // a control connection's first line
constexpr size_t kMaxSendBytes = 64u << 20;  // what one peer sends from memory
constexpr uint64_t kMaxFloodMiB = 4096;
constexpr int kMaxServedConnections = 128;
// A peer stalled this long (a client that never reads, say) is given up.
constexpr int kPeerTimeoutSeconds = 300;
// A server outlives no test: it ends on its own after this long.
constexpr auto kServeLifetime = std::chrono::hours(1);

// A whole decimal number, nothing else.
std::optional<uint64_t> decimal(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void set_peer_timeouts(int fd) {
  timeval tv{kPeerTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// What one direction of a connection carried.
struct Tally {
  uint64_t bytes = 0;
  std::string digest;  // SHA-256, hex
  std::string error;   // empty when it ended cleanly
  std::string text() const { return digest + " " + std::to_string(bytes); }
};

// Reads `fd` to its end, hashing as it goes (nothing is kept).
Tally hash_to_end(int fd) {
  Tally tally;
  verdanook::common::Sha256 hash;
  std::vector<char> buf(65536);
  for (;;) {
    auto n = verdanook::common::read_some(fd, buf.data(), buf.size());
    if (!n) {
      tally.error = "read failed: " + os_text(n.error().code);
      break;
    }
    if (*n == 0) break;
    hash.update(buf.data(), *n);
    tally.bytes += *n;
  }
  tally.digest = verdanook::common::to_hex(hash.finish());
  return tally;
}

// Sends `data` and half-closes; what was sent, as a tally.
Tally send_and_shut(int fd, const std::string& data) {
  Tally tally{data.size(), verdanook::common::to_hex(verdanook::common::sha256(data)), ""};
  if (auto sent = verdanook::common::send_all(fd, data); !sent)
    tally.error = "send failed: " + os_text(sent.error().code);
  ::shutdown(fd, SHUT_WR);
  return tally;
}

// The first line of a control connection, without its line feed.
std::optional<std::string> read_header(int fd) {
  std::string line;
  while (line.size() < kHeaderLimit) {
    char c;
    auto n = verdanook::common::read_some(fd, &c, 1);
    if (!n || *n == 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// One connection to the guest control socket; its first line picks what the
// server does with it:
//   echo             every byte back as it comes; at the client's end, its own
//   digest           reads to the end, then answers "<sha256> <bytes>\n"
//   send-first N T   sends N bytes and ends its side; reads the client's
//                    bytes to their end and says "received T <sha256> <bytes>"
//   flood N          sends N MiB (to a client that may never read)
void serve_connection(common_fd conn) {
  set_peer_timeouts(conn.get());
  auto header = read_header(conn.get());
  if (!header) return;
  const auto w = words(*header);
  if (w.size() == 1 && w[0] == "echo") {
    std::vector<char> buf(65536);
    for (;;) {
      auto n = verdanook::common::read_some(conn.get(), buf.data(), buf.size());
      if (!n || *n == 0 || !write_all(conn.get(), buf.data(), *n)) break;
    }
    ::shutdown(conn.get(), SHUT_WR);
  } else if (w.size() == 1 && w[0] == "digest") {
    Tally in = hash_to_end(conn.get());
    if (in.error.empty()) (void)send_and_shut(conn.get(), in.text() + "\n");
  } else if (w.size() == 3 && w[0] == "send-first") {
    auto size = decimal(w[1]);
    if (!size || *size > kMaxSendBytes) return;
    Tally out = send_and_shut(conn.get(), pattern(*size));
    say("sent " + w[2] + " " + (out.error.empty() ? out.text() : "failed: " + out.error));
    Tally in = hash_to_end(conn.get());
    say("received " + w[2] + " " + (in.error.empty() ? in.text() : "failed: " + in.error));
  } else if (w.size() == 2 && w[0] == "flood") {
    auto mib = decimal(w[1]);
    if (!mib || *mib > kMaxFloodMiB) return;
    const std::string chunk = pattern(1 << 20);
    for (uint64_t i = 0; i < *mib && write_all(conn.get(), chunk.data(), chunk.size()); ++i) {
    }
  }
}

// serve PATH: a guest control socket at PATH; says "serving PATH" once it
// listens.
int serve(const std::vector<std::string>& args) {
  auto listener = listen_unix(args[0]);
  if (!listener) {
    say("serve failed: " + listener.error());
    return 1;
  }
  say("serving " + args[0]);
  auto live = std::make_shared<std::atomic<int>>(0);
  const auto end = Clock::now() + kServeLifetime;
  while (Clock::now() < end) {
    pollfd p{listener->get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    common_fd conn(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn || live->load() >= kMaxServedConnections) continue;
    live->fetch_add(1);
    std::thread([live, c = std::make_shared<common_fd>(std::move(conn))] {
      serve_connection(std::move(*c));
      live->fetch_sub(1);
    }).detach();
  }
  return 0;
}

// egress-client PORT MIB TAG: a guest program reaching the host through the
// agent's egress port: sends MIB MiB and half-closes while it reads what
// comes back to its end; says "egress TAG sent <sha256> <bytes> got <sha256>
// <bytes>".
int egress_client(const std::vector<std::string>& args) {
  auto port = decimal(args[0]);
  auto mib = decimal(args[1]);
  const std::string& tag = args[2];
  if (!port || *port == 0 || *port > 65535 || !mib || *mib > (kMaxSendBytes >> 20)) {
    say("egress " + tag + " failed: bad arguments");
    return 2;
  }
  auto conn = connect_when_listening([p = static_cast<uint16_t>(*port)] { return tcp_connect(p); });
  if (!conn) {
    say("egress " + tag + " failed: connect: " + os_text(conn.error()));
    return 1;
  }
  set_peer_timeouts(conn->get());
  const std::string data = pattern(*mib << 20);
  Tally out;
  std::thread writer([&] { out = send_and_shut(conn->get(), data); });
  Tally in = hash_to_end(conn->get());
  writer.join();
  if (!out.error.empty() || !in.error.empty()) {
    say("egress " + tag + " failed: " + out.error + in.error);
    return 1;
  }
  say("egress " + tag + " sent " + out.text() + " got " + in.text());
  return 0;
}

// await-vsock PORT TAG: waits (bounded) until something listens on vsock
// port PORT of this guest, probing over the guest's own loopback (the
// production agent closes such a peer unread); says "vsock TAG listening".
int await_vsock(const std::vector<std::string>& args) {
  auto port = decimal(args[0]);
  if (!port || *port > UINT32_MAX) {
    say("vsock " + args[1] + " failed: bad port");
    return 2;
  }
  auto conn = connect_when_listening([p = static_cast<uint32_t>(*port)] { return vsock_connect(kLoopbackCid, p); });
  if (!conn) {
    say("vsock " + args[1] + " failed: " + os_text(conn.error()));
    return 1;
  }
  say("vsock " + args[1] + " listening");
  return 0;
}

// threads PID MAX TAG: waits (bounded) until process PID has at most MAX
// threads; says "threads TAG <count>" with the count it saw last. The agent
// ends a connection's threads only after it has stopped counting it, so a
// falling thread count shows its connection slots freed.
int threads(const std::vector<std::string>& args) {
  auto pid = decimal(args[0]);
  auto most = decimal(args[1]);
  if (!pid || !most) {
    say("threads " + args[2] + " failed: bad arguments");
    return 2;
  }
  say("threads " + args[2] + " " + std::to_string(await_threads(*pid, *most)));
  return 0;
}

// loopback-bench MIB CONNECTIONS TAG: the guest's own vsock loopback, the
// yardstick for the paths through the VM host: MIB MiB echoed both ways,
// then CONNECTIONS connections one after another (connect, one byte each
// way, close); says "bench TAG loopback-echo <MB/s>" (one direction) and
// "bench TAG loopback-connections <per second>".
int loopback_bench(const std::vector<std::string>& args) {
  constexpr uint32_t kPort = 5500;
  auto mib = decimal(args[0]);
  auto connections = decimal(args[1]);
  const std::string& tag = args[2];
  if (!mib || *mib > (kMaxSendBytes >> 20) || !connections || *connections == 0 || *connections > 100000) {
    say("bench " + tag + " failed: bad arguments");
    return 2;
  }
  auto listener = listen_vsock(kPort);
  if (!listener) {
    say("bench " + tag + " failed: " + listener.error());
    return 1;
  }
  EchoServer echo(std::move(*listener));
  auto conn = connect_when_listening([] { return vsock_connect(kLoopbackCid, kPort); });
  if (!conn) {
    say("bench " + tag + " failed: connect: " + os_text(conn.error()));
    return 1;
  }
  const std::string data = pattern(*mib << 20);
  double seconds = 0;
  if (auto why = echo_whole(conn->get(), data, &seconds); !why.empty()) {
    say("bench " + tag + " failed: " + why);
    return 1;
  }
  say("bench " + tag + " loopback-echo " + figure(static_cast<double>(data.size()), seconds));
  conn->reset();
  const auto started = Clock::now();
  for (uint64_t i = 0; i < *connections; ++i) {
    auto c = vsock_connect(kLoopbackCid, kPort);
    if (!c || !round_trip(c->get(), "x")) {
      say("bench " + tag + " failed: connection " + std::to_string(i + 1));
      return 1;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.0f", static_cast<double>(*connections) / elapsed);
  say("bench " + tag + " loopback-connections " + rate + "/s");
  return 0;
}

struct Tool {
  const char* name;
  size_t arguments;
  int (*run)(const std::vector<std::string>&);
  const char* usage;
};

constexpr Tool kTools[] = {
    {"serve", 1, serve, "serve PATH"},
    {"egress-client", 3, egress_client, "egress-client PORT MIB TAG"},
    {"await-vsock", 2, await_vsock, "await-vsock PORT TAG"},
    {"threads", 3, threads, "threads PID MAX TAG"},
    {"loopback-bench", 3, loopback_bench, "loopback-bench MIB CONNECTIONS TAG"},
};
}  // namespace

int main(int argc, char** argv) {
  if (!verdanook::common::test_guest::running_in_test_guest()) {
    std::fprintf(stderr, "verdanook-guest-test: runs only inside the QEMU test guest (%s)\n",
                 std::string(verdanook::common::test_guest::kMarker).c_str());
    return 1;
  }
  // A console tool: one of the peers the VM host's tests start by hand.
  if (argc > 1 && argv[1][0] != '-') {
    for (const Tool& tool : kTools) {
      if (std::strcmp(argv[1], tool.name) != 0) continue;
      if (static_cast<size_t>(argc - 2) != tool.arguments) {
        std::fprintf(stderr, "usage: verdanook-guest-test %s\n", tool.usage);
        return 2;
      }
      ::signal(SIGPIPE, SIG_IGN);
      const int status = tool.run(std::vector<std::string>(argv + 2, argv + argc));
      // Detached connection threads may still run.
      ::_exit(status);
    }
    std::fprintf(stderr, "verdanook-guest-test: unknown tool %s\n", argv[1]);
    return 2;
  }
  if (argc > 1 && std::strcmp(argv[1], "--list") == 0) {
    std::puts(
        "production-closes-local-peer production-port-in-use control-no-socket control-accept "
        "control-half-close control-transfer control-limit-16 egress-accept egress-loopback-only "
        "egress-limit-64 egress-closed-port");
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::mkdir(kWorkDir, 0700);
  // How long the guest took to get here: kernel, modules and init.
  if (FILE* f = std::fopen("/proc/uptime", "re")) {
    double up = 0;
    if (std::fscanf(f, "%lf", &up) == 1) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "figure guest-uptime-at-start %.1f s", up);
      say(buf);
    }
    std::fclose(f);
  }
  production_build();
  production_port_in_use();
  loopback_no_control_socket();
  loopback_control();
  loopback_egress();
  // Figures only, when asked for ("vzl.bench=1"): they lengthen the run.
  if (verdanook::common::test_guest::kernel_command_line_has("vzl.bench=1")) {
    raw_transfer();
    bridge_buffers();
  }
  say("done");
  // Detached echo threads may still run.
  std::fflush(stdout);
  ::_exit(0);
}
