// The built guest agent on the Unix-socket transport (verdanook-zuzi-uds),
// with the test playing the host. In control mode the agent runs in a pid
// namespace of its own, so that the test, outside it, is the host by
// credentials (vsock.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "guest/limits.h"
#include "guest/test_support.h"
#include "guest/vsock.h"
#include "tests/support/peer.h"
#include "tests/support/testing.h"

namespace verdanook::guest {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Accepts on a Unix listener in the background and keeps the connections;
// with `handshake`, answers a guest's "CONNECT n" line as the host's port.
class UnixServer {
 public:
  UnixServer(const std::string& path, std::optional<uint32_t> handshake = std::nullopt)
      : listener_(unix_listen(path)), handshake_(handshake) {
    EXPECT_TRUE(listener_.valid()) << path;
    thread_ = std::thread([this] { serve(); });
  }
  ~UnixServer() {
    stop_ = true;
    thread_.join();
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return conns_.size();
  }
  bool wait_for(size_t n, std::chrono::milliseconds limit = 10s) {
    return wait_until([&] { return count() >= n; }, limit);
  }
  int fd(size_t i) {
    std::lock_guard lock(mutex_);
    return conns_.at(i).get();
  }
  // Closes the first connection whose peer has closed its side, as a
  // server does after an answer; false when none has within 10 s.
  bool close_ended() {
    return wait_until([&] {
      std::lock_guard lock(mutex_);
      for (auto& conn : conns_) {
        char c;
        if (conn && readable(conn.get(), 0ms) && ::recv(conn.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
          conn.reset();
          return true;
        }
      }
      return false;
    });
  }

 private:
  void serve() {
    while (!stop_) {
      if (!readable(listener_.get(), 20ms)) continue;
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      if (handshake_) {
        std::string line = read_line(conn.get(), 5s);
        if (!line.starts_with("CONNECT ") || !send_all(conn.get(), vsock::ok_line(*handshake_))) continue;
      }
      std::lock_guard lock(mutex_);
      conns_.push_back(std::move(conn));
    }
  }

  UniqueFd listener_;
  std::optional<uint32_t> handshake_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<UniqueFd> conns_;
  std::thread thread_;
};

// A guest control server that serves one connection at a time as the
// sandbox supervisor does: it reads the request line, sends the whole answer
// and closes at once. "long" asks for a long answer.
class AnsweringServer {
 public:
  static inline const std::string kShortAnswer = "{\"diagnostic\":\"\",\"running\":false}\n";
  const std::string long_answer = random_bytes(256 << 10, 21);

  explicit AnsweringServer(const std::string& path) : listener_(unix_listen(path)) {
    EXPECT_TRUE(listener_.valid()) << path;
    thread_ = std::thread([this] { serve(); });
  }
  ~AnsweringServer() {
    stop_ = true;
    thread_.join();
  }
  const std::string& answer_to(std::string_view request) const {
    return request == "long\n" ? long_answer : kShortAnswer;
  }

 private:
  void serve() {
    while (!stop_) {
      UniqueFd conn = verdanook::testing::accept_within(listener_.get(), 20ms);
      if (!conn) continue;
      send_all(conn.get(), answer_to(read_line(conn.get(), 5s)));
    }
  }

  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool pid_namespaces_work() {
  static const bool works = verdanook::testing::run_command({"unshare", "--pid", "--fork", "true"}).status == 0;
  return works;
}

class ZuziProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    vsock_dir_ = dir_ / "vsock";
    ASSERT_EQ(::mkdir(vsock_dir_.c_str(), 0700), 0);
  }
  void TearDown() override {
    if (child_.pid() > 0) {
      (void)child_.kill(SIGKILL);
      (void)child_.wait();
    }
  }

  // Starts the agent; `own_pid_namespace` makes the test its host.
  void start(const std::vector<std::string>& args, bool own_pid_namespace) {
    std::vector<std::string> argv = wrapper_;
    if (own_pid_namespace) argv.insert(argv.end(), {"unshare", "--pid", "--fork", "--kill-child"});
    argv.push_back(binary("verdanook-zuzi-uds"));
    argv.insert(argv.end(), args.begin(), args.end());
    common::SpawnOptions options{.argv = argv,
                                 .environment = environment_with({"VZL_VSOCK_DIR=" + vsock_dir_}),
                                 .stdout_mode = common::StreamMode::Null};
    auto child = common::spawn(options);
    ASSERT_TRUE(child.has_value());
    child_ = std::move(*child);
    stderr_.emplace(child_.stderr_fd.get());
  }

  void start_control(const std::string& socket) {
    if (!pid_namespaces_work()) GTEST_SKIP() << testing::machine_reason("the kernel refuses a new pid namespace here");
    start({"--socket", socket}, true);
    const bool listened = wait_until([&] { return exists(vsock_dir_ + "/g5000.sock") || !running(); }) && running();
    ASSERT_TRUE(listened) << "the agent never listened: " << report();
  }

  // How the agent ended, or that it still runs, and its last words.
  std::string report() {
    const auto status = child_.try_wait();
    const std::optional<common::ExitStatus> ended = status ? *status : std::nullopt;
    std::string said;
    for (int i = 0; i < 64; ++i) {  // the last lines are what the report keeps
      auto line = stderr_->next(ended ? 1000ms : 100ms);
      if (!line) break;
      said += *line + "\n";
    }
    return verdanook::testing::peer_report("verdanook-zuzi-uds", ended, said);
  }

  // The agent process itself (under unshare's fork in control mode).
  pid_t agent_pid() {
    pid_t pid = -1;
    wait_until([&] {
      auto kids = children_of(child_.pid());
      if (!kids.empty()) pid = kids[0];
      return !kids.empty();
    });
    return pid;
  }

  bool running() { return !child_.try_wait().value_or(std::nullopt).has_value(); }

  // A host connection to guest port 5000, past the handshake.
  UniqueFd host_connect() {
    UniqueFd fd = unix_connect(vsock_dir_ + "/g5000.sock");
    EXPECT_TRUE(fd.valid());
    EXPECT_TRUE(send_all(fd.get(), "CONNECT 1234\n"));
    EXPECT_EQ(read_line(fd.get()), "OK 5000\n");
    return fd;
  }

  // A connection made by `connect` that gets through (`bridged` turns
  // true). While the agent still counts an ended connection it refuses new
  // ones, closing them at once without data: only such a refusal is tried
  // again. Null when one neither got through nor was refused, or none got
  // through after many refusals.
  UniqueFd connect_through(const std::function<UniqueFd()>& connect, const std::function<bool()>& bridged) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      UniqueFd fd = connect();
      if (!fd) return UniqueFd();
      bool refused = false;
      auto settled = [&] { return bridged() || (refused = verdanook::testing::ends_without_data(fd.get(), 0ms)); };
      if (!wait_until(settled)) return UniqueFd();
      if (!refused) return fd;
      std::this_thread::sleep_for(20ms);
    }
    return UniqueFd();
  }

  // A host connection that gets through to `server`, kept open.
  bool host_connection_bridged(UnixServer& server, size_t expected_count) {
    UniqueFd fd = connect_through([&] { return host_connect(); }, [&] { return server.count() >= expected_count; });
    if (!fd) return false;
    kept_.push_back(std::move(fd));
    return true;
  }

  // An egress client that gets through to `host`.
  UniqueFd egress_client_bridged(uint16_t port, UnixServer& host, size_t expected_count) {
    return connect_through([&] { return tcp_connect("127.0.0.1", port); },
                           [&] { return host.count() >= expected_count; });
  }

  // Connects 64 clients to the egress port, once the agent listens; all
  // bridged to `host`.
  void fill_egress(uint16_t port, UnixServer& host, std::vector<UniqueFd>& clients) {
    wait_until([&] {
      UniqueFd c = tcp_connect("127.0.0.1", port);
      if (c.valid()) clients.push_back(std::move(c));
      return !clients.empty() || !running();
    });
    ASSERT_FALSE(clients.empty()) << "the agent never took egress connections: " << report();
    while (clients.size() < 64) clients.push_back(tcp_connect("127.0.0.1", port));
    ASSERT_TRUE(host.wait_for(64));
  }

  // Egress serves its 64 connections when started under `prlimit` with
  // `limit` (a resource limit a careless starter might leave).
  void egress_serves_all_under(const std::string& limit) {
    if (!exists("/usr/bin/prlimit")) GTEST_SKIP() << testing::machine_reason("prlimit is not installed");
    wrapper_ = {"/usr/bin/prlimit", limit, "--"};
    UnixServer host(vsock_dir_ + "/h5001.sock", 5001);
    uint16_t port = free_tcp_port();
    start({"--egress-listen", std::to_string(port)}, false);
    std::vector<UniqueFd> clients;
    ASSERT_NO_FATAL_FAILURE(fill_egress(port, host, clients));
    // Each one carries bytes (the host's connections come in any order).
    for (const auto& client : clients) ASSERT_TRUE(send_all(client.get(), "x"));
    for (size_t i = 0; i < clients.size(); ++i) ASSERT_TRUE(readable(host.fd(i), kPatience)) << i;
    EXPECT_TRUE(running()) << report();
  }

  verdanook::testing::TempDir dir_;
  std::vector<std::string> wrapper_;  // the agent's command line comes after these
  std::string vsock_dir_;
  common::Child child_;
  std::optional<LineReader> stderr_;
  std::vector<UniqueFd> kept_;
};

TEST_F(ZuziProcess, ControlConnectionIsBridgedWithHalfCloseBothWays) {
  UnixServer server(dir_ / "control.sock");
  start_control(dir_ / "control.sock");
  UniqueFd host = host_connect();
  ASSERT_TRUE(server.wait_for(1));
  int guest = server.fd(0);
  EXPECT_NE(std::ranges::count(thread_names(agent_pid()), "planet-control"), 0);

  // The host's request then its half-close: the server sees the request,
  // then end of input, and its answer still arrives in full.
  ASSERT_TRUE(send_all(host.get(), "request"));
  ::shutdown(host.get(), SHUT_WR);
  EXPECT_EQ(read_all(guest), "request");
  std::string answer = random_bytes(3 << 20, 5);
  std::thread writer([&] {
    send_all(guest, answer);
    ::shutdown(guest, SHUT_WR);
  });
  EXPECT_EQ(read_all(host.get()), answer);
  writer.join();

  // The other way round on a second connection.
  UniqueFd host2 = host_connect();
  ASSERT_TRUE(server.wait_for(2));
  int guest2 = server.fd(1);
  ASSERT_TRUE(send_all(guest2, "hello"));
  ::shutdown(guest2, SHUT_WR);
  EXPECT_EQ(read_all(host2.get()), "hello");
  ASSERT_TRUE(send_all(host2.get(), "late reply"));
  ::shutdown(host2.get(), SHUT_WR);
  EXPECT_EQ(read_all(guest2), "late reply");
  EXPECT_TRUE(running());
}

// A control server that answers and closes at once, as the sandbox
// supervisor does: every host client, one after another and 16 at once,
// gets its whole answer and then the end of input, and no connection ends
// with an error.
TEST_F(ZuziProcess, ControlAnswersOfAServerThatClosesAtOnceArriveWhole) {
  AnsweringServer server(dir_ / "control.sock");
  start_control(dir_ / "control.sock");
  // Exchange i: every third asks for the long answer; the even ones
  // half-close after their request.
  auto request = [](int i) { return i % 3 == 0 ? "long\n" : "status\n"; };
  auto exchange = [&](int i) {
    UniqueFd host = host_connect();
    send_all(host.get(), request(i));
    if (i % 2 == 0) ::shutdown(host.get(), SHUT_WR);
    return read_all(host.get());
  };
  // The agent's connection threads have all ended: every slot is free and
  // every bridge has said what it had to say.
  auto agent_idle = [&] {
    pid_t agent = agent_pid();
    return wait_until([&] { return std::ranges::count(thread_names(agent), "planet-control") == 0; });
  };

  for (int i = 0; i < 100; ++i) {
    const std::string got = exchange(i);
    const std::string& answer = server.answer_to(request(i));
    ASSERT_TRUE(got == answer) << "exchange " << i << ": " << got.size() << " of " << answer.size() << " bytes";
  }
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(agent_idle());
    std::vector<std::string> got(kMaxControlConnections);
    std::vector<std::thread> clients;
    for (int i = 0; i < kMaxControlConnections; ++i) clients.emplace_back([&, i] { got[i] = exchange(i); });
    for (auto& client : clients) client.join();
    for (int i = 0; i < kMaxControlConnections; ++i) {
      const std::string& answer = server.answer_to(request(i));
      EXPECT_TRUE(got[i] == answer) << "round " << round << ", exchange " << i << ": " << got[i].size() << " of "
                                    << answer.size() << " bytes";
    }
  }
  ASSERT_TRUE(agent_idle());
  EXPECT_EQ(stderr_->next(100ms), std::nullopt);
  EXPECT_TRUE(running());
}

TEST_F(ZuziProcess, ControlPeerInsideTheMoonIsClosedWithoutData) {
  UnixServer server(dir_ / "control.sock");
  start_control(dir_ / "control.sock");
  pid_t agent = agent_pid();
  ASSERT_GT(agent, 0);
  // A connector in the agent's pid namespace: its pid is visible, so it is
  // not the host, and its well-formed handshake line gets no "OK".
  const std::string connector =
      "import socket\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.connect('" +
      vsock_dir_ +
      "/g5000.sock')\n"
      "try: s.sendall(b'CONNECT 9\\n')\n"
      "except OSError: pass\n"
      "s.settimeout(10)\n"
      "try: data = s.recv(100)\n"
      "except ConnectionResetError: data = b''\n"  // closed with our line unread
      "print(repr(data))\n";
  auto result = verdanook::testing::run_command(
      {"nsenter", "--target", std::to_string(agent), "--pid", "--", "python3", "-c", connector});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output, "b''\n");
  EXPECT_EQ(server.count(), 0u);
  // The agent goes on serving the host.
  UniqueFd host = host_connect();
  EXPECT_TRUE(server.wait_for(1));
}

TEST_F(ZuziProcess, ControlKeepsAtMost16ConnectionsAndRecovers) {
  UnixServer server(dir_ / "control.sock");
  start_control(dir_ / "control.sock");
  std::vector<UniqueFd> hosts;
  for (int i = 0; i < 16; ++i) hosts.push_back(host_connect());
  ASSERT_TRUE(server.wait_for(16));

  // The 17th: closed at once, nothing reaches the control socket.
  UniqueFd extra = host_connect();
  EXPECT_EQ(read_all(extra.get(), 5s), "");
  EXPECT_EQ(server.count(), 16u);

  // One bridge ends (both of its ends close); then a new one gets through.
  hosts[0].reset();
  ASSERT_TRUE(server.close_ended());
  EXPECT_TRUE(host_connection_bridged(server, 17));
  EXPECT_TRUE(running());
}

TEST_F(ZuziProcess, ControlWithoutServerPrintsTheErrorAndKeepsRunning) {
  start_control(dir_ / "missing.sock");
  for (int i = 0; i < 2; ++i) {
    UniqueFd host = host_connect();
    EXPECT_EQ(read_all(host.get()), "");
    EXPECT_EQ(stderr_->next(), "verdanook-moon: control connection ended: No such file or directory (os error " +
                                   std::to_string(ENOENT) + ")");
  }
  EXPECT_TRUE(running());
}

// Both directions at once through one bridge, checked by SHA-256: 64 MiB
// each way, or VERDANOOK_GUEST_TRANSFER_MIB (1024 for the full check).
TEST_F(ZuziProcess, ControlLargeTransferBothWaysAtOnce) {
  const char* mib = std::getenv("VERDANOOK_GUEST_TRANSFER_MIB");
  const size_t size = (mib ? std::stoul(mib) : 64) << 20;
  UnixServer server(dir_ / "control.sock");
  start_control(dir_ / "control.sock");
  UniqueFd host = host_connect();
  ASSERT_TRUE(server.wait_for(1));
  int guest = server.fd(0);
  std::string sent_up, sent_down, got_up, got_down;
  size_t count_up = 0, count_down = 0;
  std::thread up([&] { sent_up = send_stream(host.get(), size, 11); });
  std::thread down([&] { sent_down = send_stream(guest, size, 12); });
  std::thread receive_down([&] { got_down = receive_stream(host.get(), &count_down); });
  got_up = receive_stream(guest, &count_up);
  up.join();
  down.join();
  receive_down.join();
  EXPECT_EQ(count_up, size);
  EXPECT_EQ(count_down, size);
  EXPECT_EQ(got_up, sent_up);
  EXPECT_EQ(got_down, sent_down);
}

TEST_F(ZuziProcess, EgressBridgesLoopbackToHostPort5001) {
  UnixServer host(vsock_dir_ + "/h5001.sock", 5001);
  uint16_t port = free_tcp_port();
  start({"--egress-listen", std::to_string(port), "--socket", "/nonexistent", "--port", "1"}, false);
  UniqueFd client;
  ASSERT_TRUE(wait_until([&] { return (client = tcp_connect("127.0.0.1", port)).valid(); }));
  ASSERT_TRUE(host.wait_for(1));
  EXPECT_NE(std::ranges::count(thread_names(child_.pid()), "zuzi-egress"), 0);
  ASSERT_TRUE(send_all(client.get(), "GET /"));
  ::shutdown(client.get(), SHUT_WR);
  EXPECT_EQ(read_all(host.fd(0)), "GET /");
  ASSERT_TRUE(send_all(host.fd(0), "200 OK"));
  ::shutdown(host.fd(0), SHUT_WR);
  EXPECT_EQ(read_all(client.get()), "200 OK");
  // `socket` and `port` were ignored: nothing listens on a guest port.
  EXPECT_FALSE(exists(vsock_dir_ + "/g1.sock"));
}

TEST_F(ZuziProcess, EgressListensOn127001Only) {
  UnixServer host(vsock_dir_ + "/h5001.sock", 5001);
  uint16_t port = free_tcp_port();
  start({"--egress-listen", std::to_string(port)}, false);
  ASSERT_TRUE(wait_until([&] { return tcp_connect("127.0.0.1", port).valid(); }));
  UniqueFd other = tcp_connect("127.0.0.2", port);
  EXPECT_FALSE(other.valid());
  EXPECT_EQ(errno, ECONNREFUSED);
  auto ss = verdanook::testing::run_command({"ss", "-Htln", "sport = :" + std::to_string(port)});
  EXPECT_NE(ss.output.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << ss.output;
  EXPECT_EQ(ss.output.find("0.0.0.0:" + std::to_string(port)), std::string::npos) << ss.output;
  EXPECT_EQ(ss.output.find("*:" + std::to_string(port)), std::string::npos) << ss.output;
}

TEST_F(ZuziProcess, EgressKeepsAtMost64ConnectionsAndRecovers) {
  UnixServer host(vsock_dir_ + "/h5001.sock", 5001);
  uint16_t port = free_tcp_port();
  start({"--egress-listen", std::to_string(port)}, false);
  std::vector<UniqueFd> clients;
  ASSERT_NO_FATAL_FAILURE(fill_egress(port, host, clients));

  UniqueFd extra = tcp_connect("127.0.0.1", port);
  ASSERT_TRUE(extra.valid());
  EXPECT_EQ(read_all(extra.get(), 5s), "");
  EXPECT_EQ(host.count(), 64u);

  clients[0].reset();
  ASSERT_TRUE(host.close_ended());
  EXPECT_TRUE(egress_client_bridged(port, host, 65));
  EXPECT_TRUE(running());
}

// The host takes every connection and never reads: clients that filled
// their path and then went with a reset still give their slots back.
TEST_F(ZuziProcess, EgressSlotsOfClientsGoneWhileTheHostIsStalledComeBack) {
  UnixServer host(vsock_dir_ + "/h5001.sock", 5001);
  uint16_t port = free_tcp_port();
  start({"--egress-listen", std::to_string(port)}, false);
  std::vector<UniqueFd> clients;
  ASSERT_NO_FATAL_FAILURE(fill_egress(port, host, clients));
  constexpr size_t kGone = 4;
  for (size_t i = 0; i < kGone; ++i) {
    fill(clients[i].get());
    close_with_reset(clients[i]);
  }
  // As many new clients get through.
  for (size_t i = 0; i < kGone; ++i) {
    UniqueFd c = egress_client_bridged(port, host, 65 + i);
    ASSERT_TRUE(c) << "slot " << i << " never came back";
    clients.push_back(std::move(c));
  }
  EXPECT_TRUE(running());
}

// Every thread's stack would be the stack limit's size: none could start.
TEST_F(ZuziProcess, EgressServesItsLimitUnderAHugeStackLimit) { egress_serves_all_under("--stack=68719476736"); }

// 64 connections need about 261 descriptors.
TEST_F(ZuziProcess, EgressServesItsLimitUnderALowDescriptorLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < kDescriptorBudget)
    GTEST_SKIP() << testing::machine_reason("the hard descriptor limit is below the agent's budget");
  egress_serves_all_under("--nofile=100:" +
                          (limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max)));
}

TEST_F(ZuziProcess, EgressWithoutHostListenerPrintsAResetAndKeepsRunning) {
  uint16_t port = free_tcp_port();
  start({"--egress-listen", std::to_string(port)}, false);
  UniqueFd client;
  ASSERT_TRUE(wait_until([&] { return (client = tcp_connect("127.0.0.1", port)).valid(); }));
  EXPECT_EQ(read_all(client.get()), "");
  EXPECT_EQ(stderr_->next(), "verdanook-moon: egress connection ended: Connection reset by peer (os error " +
                                 std::to_string(ECONNRESET) + ")");
  EXPECT_TRUE(running());
}

// What stands in the way of a listener the agent must create.
enum class Taken { egress_port, control_socket_path };

class ZuziListenerTaken : public ZuziProcess, public ::testing::WithParamInterface<Taken> {};

TEST_P(ZuziListenerTaken, EndsWithStatus1AndOneLine) {
  std::vector<std::string> args;
  UniqueFd taken;
  if (GetParam() == Taken::egress_port) {
    taken = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = loopback("127.0.0.1", 0);
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taken.get(), 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    args = {"--egress-listen", std::to_string(ntohs(addr.sin_port))};
  } else {
    // A stale file at the guest port's socket path: the bind fails.
    verdanook::testing::write_file(vsock_dir_ + "/g5000.sock", "");
  }
  start(args, false);
  auto status = child_.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(read_all(child_.stderr_fd.get()),
            "verdanook-moon: cannot listen for planet control connections: Address already in use (os error " +
                std::to_string(EADDRINUSE) + ")\n");
}

INSTANTIATE_TEST_SUITE_P(, ZuziListenerTaken, ::testing::Values(Taken::egress_port, Taken::control_socket_path),
                         [](const ::testing::TestParamInfo<Taken>& case_info) {
                           return case_info.param == Taken::egress_port ? "EgressPortInUse" : "StaleControlSocketFile";
                         });

TEST_F(ZuziProcess, CommandLineHelpAndUsageErrors) {
  auto help = common::run_collect({.argv = {binary("verdanook-zuzi-uds"), "--help"}});
  ASSERT_TRUE(help.has_value()) << help.error().code << " " << help.error().text;
  EXPECT_EQ(help->status.code, 0);
  EXPECT_NE(help->out.find("--egress-listen"), std::string::npos);
  for (std::string bad : {"--egress-listen=70000", "--port=0x10", "extra"}) {
    auto out = common::run_collect({.argv = {binary("verdanook-zuzi-uds"), bad}});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->status.code, 2) << bad;
    EXPECT_NE(out->err.find("Usage:"), std::string::npos) << out->err;
    EXPECT_EQ(out->out, "");
  }
}

}  // namespace
}  // namespace verdanook::guest
