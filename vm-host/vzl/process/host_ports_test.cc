#include "vm-host/vzl/process/host_ports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/socket_io.h"
#include "common/unix_address.h"
#include "tests/support/testing.h"
#include "vm-host/vzl/test_queue.h"

namespace verdanook::vzl::process {
namespace {

namespace t = verdanook::testing;
using common::UniqueFd;
using namespace std::chrono_literals;

constexpr uint32_t kPort = 5001;

struct Arrived {
  uint32_t port = 0;
  uint32_t guestPort = 0;
  UniqueFd connection;
};

// A port of HostPorts on a listening socket in a test directory, and the
// connections that said hello.
class HostPortsTest : public ::testing::Test {
 protected:
  void open(HostPortLimits limits = {}) {
    ports_ = queue_.sync([&] {
      auto made = HostPorts::make(
          queue_.queue(),
          [this](uint32_t port, uint32_t guestPort, UniqueFd connection) {
            std::lock_guard lock(mutex_);
            arrived_.push_back({port, guestPort, std::move(connection)});
          },
          limits);
      EXPECT_TRUE(made);
      return made ? *made : nullptr;
    });
    ASSERT_TRUE(ports_);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    auto address = common::unix_address(path());
    ASSERT_EQ(::bind(listener.get(), address->get(), address->size()), 0);
    ASSERT_EQ(::listen(listener.get(), 64), 0);
    queue_.sync([&] {
      ports_->open(kPort, std::move(listener));
      return 0;
    });
  }
  void TearDown() override {
    if (ports_)
      queue_.sync([&] {
        ports_->closeAll();
        ports_.reset();
        return 0;
      });
  }

  std::string path() { return dir_ / "h5001.sock"; }

  // A connection to the port (non-blocking: a full backlog refuses it).
  UniqueFd dial() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    auto address = common::unix_address(path());
    if (::connect(fd.get(), address->get(), address->size()) != 0) return UniqueFd();
    return fd;
  }

  size_t handshakes() {
    return queue_.sync([&] { return ports_->handshakes(); });
  }
  size_t arrivals() {
    std::lock_guard lock(mutex_);
    return arrived_.size();
  }

  // Whether `fd` was closed by the other side (bounded wait): the end of
  // input, or a reset when it left bytes of ours unread.
  static bool closed_by_peer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(t::kPatience).count())) != 1) return false;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  t::TempDir dir_;
  testing::QueueThread queue_;
  std::shared_ptr<HostPorts> ports_;
  std::mutex mutex_;
  std::vector<Arrived> arrived_;
};

TEST_F(HostPortsTest, AHelloHandsOverTheConnectionWithTheStreamBehindIt) {
  open();
  UniqueFd good = dial();
  ASSERT_TRUE(good);
  ASSERT_TRUE(common::send_all(good.get(), "CONNECT 49152\nfirst bytes"));
  ASSERT_TRUE(t::wait_until([&] { return arrivals() == 1; }));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(arrived_[0].port, kPort);
  EXPECT_EQ(arrived_[0].guestPort, 49152u);
  // Blocking again, and nothing after the line was taken.
  EXPECT_EQ(::fcntl(arrived_[0].connection.get(), F_GETFL) & O_NONBLOCK, 0);
  char buf[32];
  ASSERT_EQ(::recv(arrived_[0].connection.get(), buf, sizeof buf, 0), 11);
  EXPECT_EQ(std::string(buf, 11), "first bytes");
}

TEST_F(HostPortsTest, AWrongOrOverlongHelloOrAnEndBeforeItIsClosed) {
  open();
  for (std::string hello :
       {std::string("HELLO 1\n"), std::string("CONNECT x\n"), std::string(40, 'C'), std::string("CONNECT 7")}) {
    UniqueFd fd = dial();
    ASSERT_TRUE(fd);
    ASSERT_TRUE(common::send_all(fd.get(), hello));
    if (hello == "CONNECT 7") ::shutdown(fd.get(), SHUT_WR);  // ends before its line does
    EXPECT_TRUE(closed_by_peer(fd.get())) << hello;
  }
  EXPECT_EQ(arrivals(), 0u);
  EXPECT_TRUE(t::wait_until([&] { return handshakes() == 0; }));
}

// Silent guests: never more hellos awaited than the limit, no thread for
// any of them, each closed at its deadline; a guest that says hello gets
// through once their places are free.
TEST_F(HostPortsTest, SilentGuestsAreCappedAndTimedOutWithoutAThreadEach) {
  HostPortLimits limits;
  limits.handshakes = 8;
  limits.deadline = 300ms;
  open(limits);
  const std::string threads_before = t::read_file("/proc/self/status");
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 50; ++i) {
    if (UniqueFd fd = dial()) silent.push_back(std::move(fd));
  }
  ASSERT_GE(silent.size(), 9u);
  ASSERT_TRUE(t::wait_until([&] { return handshakes() == 8; }));
  for (int i = 0; i < 20; ++i) {
    EXPECT_LE(handshakes(), 8u);
    std::this_thread::sleep_for(5ms);
  }
  auto threads = [](const std::string& status) {
    const size_t at = status.find("Threads:\t");
    return at == std::string::npos ? -1 : std::stoi(status.substr(at + 9));
  };
  EXPECT_LE(threads(t::read_file("/proc/self/status")), threads(threads_before));

  // The first ones accepted end at their deadline, unserved.
  EXPECT_TRUE(closed_by_peer(silent.front().get()));
  UniqueFd good;
  ASSERT_TRUE(t::wait_until([&] { return static_cast<bool>(good = dial()); }));
  ASSERT_TRUE(common::send_all(good.get(), "CONNECT 50000\n"));
  EXPECT_TRUE(t::wait_until([&] { return arrivals() == 1; }));
}

TEST_F(HostPortsTest, ClosingAPortEndsItsHelloesInProgress) {
  open();
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(dial());
  ASSERT_TRUE(t::wait_until([&] { return handshakes() == 3; }));
  queue_.sync([&] {
    ports_->close(kPort);
    return 0;
  });
  for (auto& fd : silent) EXPECT_TRUE(closed_by_peer(fd.get()));
  EXPECT_EQ(handshakes(), 0u);
}

// The highest descriptor number this process has open.
int highest_fd() {
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  return highest;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Out of descriptors, the port rests and tries again later rather than
// failing its accept in a loop; once descriptors are free it accepts again.
TEST_F(HostPortsTest, AWantOfDescriptorsRestsThePortInsteadOfSpinning) {
  HostPortLimits limits;
  limits.handshakes = 1000;
  open(limits);
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 32; ++i) clients.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest_fd() + 1);  // no descriptor is left
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto address = common::unix_address(path());
  for (auto& c : clients) ASSERT_EQ(::connect(c.get(), address->get(), address->size()), 0);

  std::this_thread::sleep_for(200ms);  // the port has met EMFILE by now
  const double before = cpu_seconds();
  std::this_thread::sleep_for(1s);
  const double spent = cpu_seconds() - before;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_LT(spent, 0.5) << "the port kept failing its accept";
  EXPECT_TRUE(t::wait_until([&] { return handshakes() == clients.size(); }));
  ASSERT_TRUE(common::send_all(clients.front().get(), "CONNECT 50001\n"));
  EXPECT_TRUE(t::wait_until([&] { return arrivals() == 1; }));
}

}  // namespace
}  // namespace verdanook::vzl::process
