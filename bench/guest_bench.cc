// The guest agent's bridge on Unix sockets, side by side with socat on the
// same paths: client -> front.sock -> [middle] -> back.sock -> server.
// Middles: bridge::forward with the agent's 8 KiB buffers, the same with
// 64 KiB buffers, and `socat -b65536` (one process per connection, fork).
// Run by hand: build/<dir>/bench/verdanook-guest-bench.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/spawn.h"
#include "common/unique_fd.h"
#include "guest/bridge.h"
#include "unix_path_bench.h"

namespace {

using verdanook::common::UniqueFd;
namespace guest = verdanook::guest;

using namespace verdanook::bench;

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
      socat_ = spawn_socat(front_, back_);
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
      std::thread(serve_one, UniqueFd(fd), sink).detach();
    }
  }

  std::string dir_, front_, back_;
  UniqueFd front_listener_, back_listener_;
  std::thread middle_, server_;
  verdanook::common::Child socat_;
  std::atomic<bool> stop_{false};
};

void BM_Throughput(benchmark::State& state) {
  Path path(static_cast<Middle>(state.range(0)), true);
  measure_throughput(state, path.front());
}

void BM_ConnectionRate(benchmark::State& state) {
  Path path(static_cast<Middle>(state.range(0)), false);
  measure_connections(state, path.front());
}

void middles(benchmark::internal::Benchmark* b) {
  b->ArgName("middle")
      ->Arg(static_cast<int>(Middle::Bridge8K))
      ->Arg(static_cast<int>(Middle::Bridge64K))
      ->Arg(static_cast<int>(Middle::Socat));
  b->UseRealTime();
}

}  // namespace

BENCHMARK(BM_Throughput)->Apply(middles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectionRate)->Apply(middles)->Unit(benchmark::kMicrosecond);
