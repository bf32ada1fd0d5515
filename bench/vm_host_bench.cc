// The VM host's bridges, measured by hand: build/<dir>/bench/verdanook-vm-host-bench.
//
// Control path: client -> control.sock -> [middle] -> moon side -> server.
// Middles: SocketProxy on the fake backend (the moon side is the fake's
// virtual-socket pair), and `socat -b65536` (one process per connection)
// between the same kind of Unix socket and a second one, for comparison.
// Network path: frames per second through NetworkBridge, moon to router
// and router to moon.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/spawn.h"
#include "common/unique_fd.h"
#include "unix_path_bench.h"
#include "vm-host/constants.h"
#include "vm-host/network_bridge.h"
#include "vm-host/socket_proxy.h"
#include "vm-host/test_moon_fixture.h"

namespace {

using verdanook::common::UniqueFd;
namespace vm_host = verdanook::vm_host;

using namespace verdanook::bench;

enum class Middle { Proxy, Socat };

class Path {
 public:
  Path(Middle middle, bool sink) : sink_(sink) {
    char dir_template[] = "/tmp/verdanook-vm-host-bench-XXXXXX";
    dir_ = ::mkdtemp(dir_template);
    ::chmod(dir_.c_str(), 0700);
    front_ = dir_ + "/control.sock";
    if (middle == Middle::Socat) {
      back_ = dir_ + "/back.sock";
      back_listener_ = listen_at(back_);
      server_ = std::thread([this] { serve(); });
      socat_ = spawn_socat(front_, back_);
    } else {
      moon_ = std::make_unique<vm_host::testing::FakeMoon>();
      const bool sink_mode = sink;
      moon_->fake->serveGuestPort(vm_host::kControlPort, [sink_mode](UniqueFd guest, uint32_t) {
        std::thread(serve_one, std::move(guest), sink_mode).detach();
      });
      if (!moon_->start()) std::abort();
      auto made = moon_->q.sync([&] { return vm_host::SocketProxy::create(moon_->machine, front_); });
      if (!made) std::abort();
      proxy_ = *made;
    }
  }
  ~Path() {
    stop_ = true;
    if (socat_.pid() > 0) {
      (void)socat_.kill(SIGKILL);
      (void)socat_.wait();
    }
    if (back_listener_) ::shutdown(back_listener_.get(), SHUT_RDWR);
    if (server_.joinable()) server_.join();
    if (proxy_) vm_host::testing::stopAndDrain(moon_->q, proxy_);
    moon_.reset();
    ::unlink(front_.c_str());
    if (!back_.empty()) ::unlink(back_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& front() const { return front_; }

 private:
  void serve() {
    while (!stop_) {
      int fd = ::accept4(back_listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::thread(serve_one, UniqueFd(fd), sink_).detach();
    }
  }

  bool sink_;
  std::string dir_, front_, back_;
  UniqueFd back_listener_;
  std::thread server_;
  verdanook::common::Child socat_;
  std::unique_ptr<vm_host::testing::FakeMoon> moon_;
  std::shared_ptr<vm_host::SocketProxy> proxy_;
  std::atomic<bool> stop_{false};
};

void BM_ControlThroughput(benchmark::State& state) {
  Path path(static_cast<Middle>(state.range(0)), true);
  measure_throughput(state, path.front());
}

void BM_ControlConnectionRate(benchmark::State& state) {
  Path path(static_cast<Middle>(state.range(0)), false);
  measure_connections(state, path.front());
}

void middles(benchmark::internal::Benchmark* b) {
  b->ArgName("middle")->Arg(static_cast<int>(Middle::Proxy))->Arg(static_cast<int>(Middle::Socat));
  b->UseRealTime();
}

// Frames one way through the pump; the far side counts what arrives.
void BM_NetworkFrames(benchmark::State& state) {
  const bool to_router = state.range(0) == 0;  // else from the router to the moon
  const size_t size = static_cast<size_t>(state.range(1));
  char dir_template[] = "/tmp/verdanook-vm-host-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string link = dir + "/nic.sock";
  UniqueFd listener = listen_at(link);
  auto bridge = vm_host::NetworkBridge::create(link);
  if (!bridge) std::abort();
  UniqueFd router(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  const int moon = (*bridge)->fileHandle();
  std::string frame(size, 'f');
  std::string streamed = std::string{0, 0, static_cast<char>(size >> 8), static_cast<char>(size)} + frame;
  std::vector<char> buf(1 << 16);
  constexpr int kBatch = 10000;
  int64_t frames = 0;

  for (auto _ : state) {
    if (to_router) {
      // The pump drops what does not fit its queue; count what arrives, up
      // to the last byte.
      const auto start = std::chrono::steady_clock::now();
      std::atomic<bool> sent{false};
      std::thread sender([&] {
        for (int i = 0; i < kBatch; ++i) ::send(moon, frame.data(), frame.size(), MSG_NOSIGNAL);
        sent = true;
      });
      size_t got = 0;
      auto last = start;
      for (;;) {
        pollfd p{router.get(), POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) {
          if (sent) break;
          continue;
        }
        const ssize_t n = ::read(router.get(), buf.data(), buf.size());
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        last = std::chrono::steady_clock::now();
      }
      sender.join();
      frames += static_cast<int64_t>(got / streamed.size());
      state.SetIterationTime(std::chrono::duration<double>(last - start).count());
    } else {
      // The router writes as fast as the moon reads; frames the moon had no
      // room for are dropped, so this counts what arrives in a fixed batch
      // of sends paced by the moon's reads.
      std::atomic<bool> done{false};
      std::thread writer([&] {
        std::string burst;
        for (int i = 0; i < 64; ++i) burst += streamed;
        while (!done) write_all(router.get(), burst);
      });
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kBatch; ++i) ::recv(moon, buf.data(), buf.size(), 0);
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      frames += kBatch;
      done = true;
      writer.join();
      while (::recv(moon, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
      }
    }
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * static_cast<int64_t>(size));
  (*bridge)->stop();
  ::unlink(link.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace

BENCHMARK(BM_ControlThroughput)->Apply(middles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ControlConnectionRate)->Apply(middles)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NetworkFrames)
    ->ArgNames({"from_router", "size"})
    ->Args({0, 1294})
    ->Args({0, 54})
    ->Args({1, 1294})
    ->Args({1, 54})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
