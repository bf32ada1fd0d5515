// The guest agent's bridge on Unix sockets, side by side with socat on the
// same paths: client -> front.sock -> [middle] -> back.sock -> server.
// Middles: bridge::forward with the agent's 8 KiB buffers, the same with
// 64 KiB buffers, and `socat -b65536` (one process per connection, fork).
// Run by hand: build/<dir>/bench/verdanook-guest-bench.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/socket_io.h"
#include "common/spawn.h"
#include "common/unique_fd.h"
#include "common/unix_address.h"
#include "guest/bridge.h"

namespace {

using verdanook::common::UniqueFd;
namespace guest = verdanook::guest;

constexpr size_t kTransfer = 256 << 20;  // per throughput iteration
constexpr char kRequest[] = "GET /status HTTP/1\n";  // 19 bytes

verdanook::common::UnixAddress address(const std::string& path) {
  auto addr = verdanook::common::unix_address(path);
  if (!addr) std::abort();  // the benchmark's own short temporary paths
  return *addr;
}

UniqueFd listen_at(const std::string& path) {
  ::unlink(path.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto addr = address(path);
  if (::bind(fd.get(), addr.get(), addr.size()) != 0 || ::listen(fd.get(), 512) != 0) {
    std::perror("listen");
    std::abort();
  }
  return fd;
}

UniqueFd connect_to(const std::string& path) {
  const auto addr = address(path);
  for (int attempt = 0; attempt < 500; ++attempt) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), addr.get(), addr.size()) == 0) return fd;
    usleep(10000);  // socat may still be starting
  }
  std::perror("connect");
  std::abort();
}

// A failed send ends the transfer early; the benchmark's count shows it.
void write_all(int fd, const char* data, size_t size) { (void)verdanook::common::send_all(fd, std::string_view(data, size)); }

size_t drain(int fd) {
  static thread_local std::vector<char> buf(1 << 16);
  size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<size_t>(n);
  return total;
}

enum class Middle { Bridge8K, Bridge64K, Socat };

// The back server and the middle between front.sock and back.sock.
class Path {
 public:
  // `sink`: the server reads to the end; else it answers each request.
  Path(Middle middle, bool sink) {
    char dir_template[] = "/tmp/verdanook-guest-bench-XXXXXX";
    dir_ = ::mkdtemp(dir_template);
    front_ = dir_ + "/front.sock";
    back_ = dir_ + "/back.sock";
    back_listener_ = listen_at(back_);
    server_ = std::thread([this, sink] { serve(sink); });
    if (middle == Middle::Socat) {
      auto child = verdanook::common::spawn({.argv = {"socat", "-b65536", "UNIX-LISTEN:" + front_ + ",fork,backlog=512",
                                                      "UNIX-CONNECT:" + back_},
                                             .stdout_mode = verdanook::common::StreamMode::Null,
                                             .stderr_mode = verdanook::common::StreamMode::Null});
      if (!child) std::abort();
      socat_ = std::move(*child);
    } else {
      front_listener_ = listen_at(front_);
      size_t size = middle == Middle::Bridge8K ? 8192 : 65536;
      middle_ = std::thread([this, size] { bridge(size); });
    }
  }
  ~Path() {
    stop_ = true;
    if (socat_.pid() > 0) {
      (void)socat_.kill(SIGKILL);
      (void)socat_.wait();
    }
    // Wake the accept loops.
    if (front_listener_) ::shutdown(front_listener_.get(), SHUT_RDWR);
    ::shutdown(back_listener_.get(), SHUT_RDWR);
    if (middle_.joinable()) middle_.join();
    server_.join();
    ::unlink(front_.c_str());
    ::unlink(back_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& front() const { return front_; }

 private:
  // As the agent does: one thread per connection.
  void bridge(size_t size) {
    while (!stop_) {
      int fd = ::accept4(front_listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::thread([this, fd, size] {
        guest::bridge::forward_with_buffer(UniqueFd(fd), connect_to(back_), size);
      }).detach();
    }
  }
  void serve(bool sink) {
    while (!stop_) {
      int fd = ::accept4(back_listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::thread([fd, sink] {
        UniqueFd conn(fd);
        drain(fd);
        if (!sink) write_all(fd, "200 OK\n", 7);
      }).detach();
    }
  }

  std::string dir_, front_, back_;
  UniqueFd front_listener_, back_listener_;
  std::thread middle_, server_;
  verdanook::common::Child socat_;
  std::atomic<bool> stop_{false};
};

void BM_Throughput(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  Path path(static_cast<Middle>(state.range(0)), true);
  std::vector<char> block(1 << 16, 'x');
  for (auto _ : state) {
    UniqueFd fd = connect_to(path.front());
    for (size_t sent = 0; sent < kTransfer; sent += block.size()) write_all(fd.get(), block.data(), block.size());
    ::shutdown(fd.get(), SHUT_WR);
    drain(fd.get());  // end of input: everything went through
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

void BM_ConnectionRate(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  Path path(static_cast<Middle>(state.range(0)), false);
  for (auto _ : state) {
    UniqueFd fd = connect_to(path.front());
    write_all(fd.get(), kRequest, sizeof kRequest - 1);
    ::shutdown(fd.get(), SHUT_WR);
    if (drain(fd.get()) != 7) state.SkipWithError("short reply");
  }
  state.SetItemsProcessed(state.iterations());
}

void middles(benchmark::internal::Benchmark* b) {
  b->ArgName("middle")->Arg(static_cast<int>(Middle::Bridge8K))->Arg(static_cast<int>(Middle::Bridge64K))->Arg(
      static_cast<int>(Middle::Socat));
  b->UseRealTime();
}

}  // namespace

BENCHMARK(BM_Throughput)->Apply(middles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectionRate)->Apply(middles)->Unit(benchmark::kMicrosecond);

