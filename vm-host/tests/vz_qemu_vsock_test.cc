// verdanook-vz's virtual-socket paths into a QEMU moon, end to end, through
// its vsock device and the production guest agent: host clients of the
// control socket reach a control-socket server in the guest, and a guest
// program reaches the host's egress server through the agent's egress port.
//
// One boot of the test guest serves every case, in order: a boot under
// emulation costs tens of seconds. The guest's side is started from its
// console: verdanook-guest-test's tools (serve, egress-client, await-vsock,
// threads) around verdanook-zuzi, each answering on the console with a tag
// of ours. Every wait is bounded by minutes, for a loaded two-core machine;
// nothing that must arrive once is tried twice: where the VM host's and the
// agent's connection counts fall at different moments, the test waits for
// both counts, then makes the one connection that must get through.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "common/os_error.h"
#include "common/sha256.h"
#include "common/socket_io.h"
#include "common/unique_fd.h"
#include "tests/support/sockets.h"
#include "tests/support/testing.h"
#include "vm-host/qemu_moon.h"

namespace verdanook::vm_host {
namespace {

namespace t = verdanook::testing;
using common::UniqueFd;
using t::process_ended;
using testing::kBootPatience;
using testing::kBootPatienceMs;
using testing::qemu_of;
using testing::QemuRun;
using namespace std::chrono_literals;

// A host socket that moves no byte for this long fails its exchange.
constexpr int kSocketTimeoutSeconds = 300;
// Bytes each way of the bulk exchanges.
constexpr size_t kBulkBytes = 16u << 20;
// Of the smaller exchanges (half-close, beside a stalled client).
constexpr size_t kSmallBytes = 1u << 20;
// Mirrors the limits on both sides of the control path.
constexpr size_t kControlLimit = 16;
// A thread count the agent never reaches: "tell me the count now".
constexpr size_t kAnyCount = 1000000;
// The guest's loopback TCP port of the agent's egress mode.
constexpr int kEgressPort = 7000;

// What one direction of a stream carried.
struct Tally {
  size_t bytes = 0;
  std::string digest;  // SHA-256, hex
  std::string error;   // empty when it ended cleanly
  // The form the guest's tools print: "<sha256> <bytes>".
  std::string text() const { return digest + " " + std::to_string(bytes); }
};

Tally tally_of(std::string_view data) { return {data.size(), common::to_hex(common::sha256(data)), ""}; }

// Reads `fd` to its end, hashing as it goes.
Tally hash_to_end(int fd) {
  Tally tally;
  common::Sha256 hash;
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      tally.error = "read failed after " + std::to_string(tally.bytes) + " bytes: " + common::os_error_text(errno);
      break;
    }
    if (n == 0) break;
    hash.update(buf.data(), static_cast<size_t>(n));
    tally.bytes += static_cast<size_t>(n);
  }
  tally.digest = common::to_hex(hash.finish());
  return tally;
}

// Bytes that differ per `seed`, so that a stream's two directions never
// carry the same data.
std::string pattern(size_t size, uint32_t seed) { return t::random_bytes(size, seed); }

void set_timeouts(int fd) {
  timeval tv{kSocketTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A client of the VM host's control socket (invalid if the connect failed).
UniqueFd control_client(const std::string& path) {
  UniqueFd fd = t::unix_connect(path);
  if (fd) set_timeouts(fd.get());
  return fd;
}

bool send_text(int fd, std::string_view text) { return common::send_all(fd, text).has_value(); }

// Sends `header` then `data` and half-closes, from a second thread, while
// this one reads the answer to its end: both directions at once.
Tally exchange(int fd, const std::string& header, const std::string& data) {
  bool sent = false;
  std::thread writer([&] {
    sent = send_text(fd, header) && send_text(fd, data);
    ::shutdown(fd, SHUT_WR);
  });
  Tally got = hash_to_end(fd);
  writer.join();
  if (!sent && got.error.empty()) got.error = "the send failed";
  return got;
}

// A new control client echoes `bytes` of its own both ways at once: "" or
// what went wrong.
std::string echo_through(const std::string& control, size_t bytes, uint32_t seed) {
  UniqueFd client = control_client(control);
  if (!client) return "the connect failed";
  const std::string data = pattern(bytes, seed);
  Tally back = exchange(client.get(), "echo\n", data);
  if (!back.error.empty()) return back.error;
  if (back.text() != tally_of(data).text()) return "the echo differs: " + back.text();
  return "";
}

// "" when the peer closed `fd` without sending a byte (an end of input, or
// a reset), else what happened instead.
std::string closed_without_a_byte(int fd) {
  char c;
  ssize_t n;
  do n = ::read(fd, &c, 1);
  while (n < 0 && errno == EINTR);
  if (n == 0 || (n < 0 && errno == ECONNRESET)) return "";
  if (n > 0) return "a byte arrived";
  return std::string("the read failed: ") + common::os_error_text(errno);
}

// Sends one byte through an echo connection and waits for it to come back:
// proof that the connection is bridged end to end.
bool echoes(int fd, char c) {
  char back = 0;
  return send_text(fd, std::string(1, c)) && ::read(fd, &back, 1) == 1 && back == c;
}

// The connections at `path` on this machine that a listener took (accepted
// or in its backlog) and has not closed: for the control socket, the VM
// host's bridges and connects in flight. Accepted sockets carry their
// listener's path; clients have none.
size_t connections_at(const std::string& path) {
  std::istringstream table(t::read_file("/proc/net/unix"));
  std::string line;
  size_t count = 0;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, name;
    if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> name && state == "03" && name == path)
      ++count;
  }
  return count;
}

// The host's egress server: for each connection from the moon it sends its
// own bytes and half-closes while it reads the moon's bytes to their end.
class EgressServer {
 public:
  EgressServer(const std::string& path, std::string data)
      : data_(std::move(data)), listener_(t::unix_listen(path, 64)) {
    EXPECT_TRUE(listener_) << path;
    thread_ = std::thread([this] { serve(); });
  }
  ~EgressServer() {
    stop_ = true;
    thread_.join();
  }
  // What the moon's connections sent, one tally each, once they ended.
  std::vector<Tally> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    std::vector<std::thread> handlers;
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      set_timeouts(conn.get());
      handlers.emplace_back([this, conn = std::move(conn)] {
        Tally got = exchange(conn.get(), "", data_);
        std::lock_guard lock(mutex_);
        received_.push_back(got);
      });
    }
    for (auto& h : handlers) h.join();
  }

  const std::string data_;
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Tally> received_;
  std::thread thread_;
};

class VzQemuVsockTest : public testing::QemuMoonTest {
 protected:
  void SetUp() override {
    QemuMoonTest::SetUp();
    t::make_dirs(dir_ / "private", 0700);
  }
};

TEST_F(VzQemuVsockTest, ControlAndEgressPathsCarryTheirBytesKeepTheirLimitsAndEndWithTheVmHost) {
  const std::string disk = make_disk();
  const std::string control = dir_ / "private/control.sock";
  const std::string egress_data = pattern(kBulkBytes, 2);
  EgressServer egress(dir_ / "egress.sock", egress_data);
  QemuRun run(write_config(",\"dataDisk\":\"" + disk + "\",\"controlSocket\":\"" + control + "\",\"egressSocket\":\"" +
                           (dir_ / "egress.sock") + "\""));
  ASSERT_TRUE(run.saw_console("moon: ready", kBootPatience)) << run.console() << "\n" << run.report();
  ASSERT_TRUE(run.saw_error("zuzi started", 1s)) << run.errors();
  const auto context = [&] { return "\nconsole:\n" + run.console() + "\nvz:\n" + run.errors(); };

  // Nothing listens on the moon's control port yet: a client is closed
  // without a byte, and the VM host goes on serving (every case below).
  {
    UniqueFd early = control_client(control);
    ASSERT_TRUE(early);
    (void)send_text(early.get(), "echo\n");
    EXPECT_EQ(closed_without_a_byte(early.get()), "") << context();
    EXPECT_TRUE(t::wait_until([&] { return connections_at(control) == 0; }, kBootPatienceMs));
  }

  // The guest's side: a control-socket server, the agent in both modes.
  run.type("verdanook-guest-test serve /run/control.sock &");
  ASSERT_EQ(run.says("guest-test: serving "), "/run/control.sock") << context();
  run.type(
      "verdanook-zuzi --socket /run/control.sock & echo $! >/run/zuzi.pid; "
      "verdanook-zuzi --egress-listen " +
      std::to_string(kEgressPort) +
      " & "
      "verdanook-guest-test await-vsock 5000 agent");
  ASSERT_EQ(run.says("guest-test: vsock agent "), "listening") << context();
  // The agent's threads: one per connection's direction or so; they end
  // only after the agent has stopped counting their connection.
  int tag = 0;
  const auto agent_threads = [&](size_t at_most) -> size_t {
    const std::string name = "t" + std::to_string(++tag);
    run.type("verdanook-guest-test threads $(cat /run/zuzi.pid) " + std::to_string(at_most) + " " + name);
    auto count = run.says("guest-test: threads " + name + " ");
    return count ? std::strtoul(count->c_str(), nullptr, 10) : SIZE_MAX;
  };
  const size_t idle_threads = agent_threads(kAnyCount);
  ASSERT_NE(idle_threads, SIZE_MAX) << context();
  // Both sides idle again: the VM host holds no control connection and the
  // agent's threads are back to what they were.
  const auto idle = [&] {
    return t::wait_until([&] { return connections_at(control) == 0; }, kBootPatienceMs) &&
           agent_threads(idle_threads) == idle_threads;
  };

  // 16 MiB each way at once through the control path.
  EXPECT_EQ(echo_through(control, kBulkBytes, 1), "") << context();

  // Half-close, the host's side first: the server answers once it has seen
  // the end of the request.
  {
    UniqueFd client = control_client(control);
    ASSERT_TRUE(client);
    const std::string data = pattern(kSmallBytes, 3);
    ASSERT_TRUE(send_text(client.get(), "digest\n") && send_text(client.get(), data));
    ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
    std::string answer;
    char buf[256];
    for (ssize_t n; answer.size() < 1024 && (n = ::read(client.get(), buf, sizeof buf)) > 0;)
      answer.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(answer, tally_of(data).text() + "\n") << context();
  }
  // Then the guest's side first: the server sends and ends its side, and the
  // host's bytes still reach it after the host has seen that end.
  {
    UniqueFd client = control_client(control);
    ASSERT_TRUE(client);
    ASSERT_TRUE(send_text(client.get(), "send-first " + std::to_string(kSmallBytes) + " hc\n"));
    Tally got = hash_to_end(client.get());
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(run.says("guest-test: sent hc "), got.text()) << context();
    const std::string data = pattern(kSmallBytes, 4);
    EXPECT_TRUE(send_text(client.get(), data));
    ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
    EXPECT_EQ(run.says("guest-test: received hc "), tally_of(data).text()) << context();
  }

  // A client that never reads stalls its own connection only.
  {
    UniqueFd stalled = control_client(control);
    ASSERT_TRUE(stalled);
    ASSERT_TRUE(send_text(stalled.get(), "flood 1024\n"));
    int queued = 0;
    const auto flooding = [&] { return ::ioctl(stalled.get(), FIONREAD, &queued) == 0 && queued > 0; };
    EXPECT_TRUE(t::wait_until(flooding, kBootPatienceMs)) << context();
    EXPECT_EQ(echo_through(control, kSmallBytes, 5), "") << context();
  }

  // 16 MiB each way at once through the egress path: the guest's client
  // sends its bytes while the host's server sends its own.
  {
    run.type("verdanook-guest-test egress-client " + std::to_string(kEgressPort) + " " +
             std::to_string(kBulkBytes >> 20) + " e1");
    auto said = run.says("guest-test: egress e1 ");
    ASSERT_TRUE(said) << context();
    ASSERT_TRUE(t::wait_until([&] { return egress.received().size() == 1; }, kBootPatienceMs)) << context();
    const Tally at_host = egress.received().front();
    EXPECT_EQ(at_host.error, "");
    EXPECT_EQ(*said, "sent " + at_host.text() + " got " + tally_of(egress_data).text()) << context();
    EXPECT_EQ(at_host.bytes, kBulkBytes);
  }

  // The control path's limit, on both sides at once: 16 clients bridged,
  // each proven by an echo; a 17th closed without a byte; once one has
  // ended on both sides, a new one is bridged.
  {
    ASSERT_TRUE(idle()) << "connections left from the cases above" << context();
    std::vector<UniqueFd> held;
    for (size_t i = 0; i < kControlLimit; ++i) {
      UniqueFd client = control_client(control);
      ASSERT_TRUE(client);
      ASSERT_TRUE(send_text(client.get(), "echo\n"));
      ASSERT_TRUE(echoes(client.get(), 'x')) << "client " << i + 1 << context();
      held.push_back(std::move(client));
    }
    EXPECT_EQ(connections_at(control), kControlLimit);
    const size_t busy_threads = agent_threads(kAnyCount);
    ASSERT_GT(busy_threads, idle_threads);
    ASSERT_LT(busy_threads, SIZE_MAX);

    UniqueFd seventeenth = control_client(control);
    ASSERT_TRUE(seventeenth);
    (void)send_text(seventeenth.get(), "echo\nz");
    EXPECT_EQ(closed_without_a_byte(seventeenth.get()), "");

    held.front().reset();
    EXPECT_TRUE(t::wait_until([&] { return connections_at(control) <= kControlLimit - 1; }, kBootPatienceMs));
    // Every bridge runs as many threads as the next, so 15 of them run
    // 15/16 of the busy threads.
    const size_t fifteen = idle_threads + (busy_threads - idle_threads) * (kControlLimit - 1) / kControlLimit;
    EXPECT_LE(agent_threads(fifteen), fifteen) << context();
    UniqueFd next = control_client(control);
    ASSERT_TRUE(next);
    ASSERT_TRUE(send_text(next.get(), "echo\n"));
    EXPECT_TRUE(echoes(next.get(), 'y')) << context();
  }

  // The VM host killed outright, with its vsock device serving: its QEMU
  // goes too, and the disk's lease with it.
  const pid_t qemu = qemu_of(run.pid());
  ASSERT_GT(qemu, 0);
  EXPECT_FALSE(disk_is_free(disk));
  run.signal(SIGKILL);
  EXPECT_EQ(run.wait(), 128 + SIGKILL);
  EXPECT_TRUE(t::wait_until([&] { return process_ended(qemu); }, kBootPatienceMs)) << "QEMU outlived the VM host";
  EXPECT_TRUE(t::wait_until([&] { return disk_is_free(disk); }, kBootPatienceMs)) << "the disk stays locked";
}

}  // namespace
}  // namespace verdanook::vm_host
