// The VM host's bridges, measured by hand: build/<dir>/bench/verdanook-vm-host-bench.
//
// Control path: client -> control.sock -> [middle] -> moon side -> server.
// Middles: SocketProxy on the fake backend (the moon side is the fake's
// virtual-socket pair); a real verdanook-vz with a process moon (root), in
// which verdanook-zuzi-uds bridges port 5000 to the server's socket in a
// directory shared with the moon, so the bytes cross both bridges; and
// `socat -b65536` (one process per connection) between the same kind of
// Unix socket and a second one, for comparison.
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

#include "common/fd_io.h"
#include "common/spawn.h"
#include "common/unique_fd.h"
#include "tests/support/testing.h"
#include "unix_path_bench.h"
#include "vm-host/constants.h"
#include "vm-host/network_bridge.h"
#include "vm-host/socket_proxy.h"
#include "vm-host/test_moon_fixture.h"
#include "vm-host/vzl/process/test_moon.h"

extern char** environ;

namespace {

using verdanook::common::UniqueFd;
namespace vm_host = verdanook::vm_host;

using namespace verdanook::bench;

enum class Middle { Proxy, Socat, Moon };

// A real verdanook-vz on the process backend whose moon runs the guest
// agent toward `server` (a socket in `share`, seen inside the moon as its
// Rosetta share). Needs root and the test moon in the build tree.
class MoonHost {
 public:
  MoonHost(const std::string& dir, const std::string& control, const std::string& share)
      : kernel_(dir + "/kernel"), config_(dir + "/moon.json") {
    namespace t = verdanook::testing;
    const std::string& kernel = kernel_;
    const std::string& config = config_;
    t::write_file(kernel, "process moons do not boot it");
    t::write_file(config, "{\"kernel\":\"" + kernel + "\",\"initramfs\":\"" +
                              verdanook::vzl::process::test_moon::initramfs() +
                              "\",\"commandLine\":\"\",\"cpus\":1,\"memoryMiB\":512,\"controlSocket\":\"" + control +
                              "\",\"rosetta\":true}");
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    environment.push_back("VZL_BACKEND=process");
    environment.push_back("VZL_ROSETTA_SHARE=" + share);
    auto child = verdanook::common::spawn({.argv = {t::binary_dir() + "/vm-host/verdanook-vz", config},
                                           .environment = environment,
                                           .stdin_mode = verdanook::common::StreamMode::Pipe,
                                           .stderr_to_stdout = true});
    if (!child) return;
    vz_ = std::move(*child);
    verdanook::vzl::process::test_moon::Console console(vz_.stdout_fd.get());
    if (!console.saw("moon: ready")) {
      why_ = "the moon did not start: " + console.seen();
      return;
    }
    (void)verdanook::common::write_all(
        vz_.stdin_fd.get(), "verdanook-zuzi-uds --socket /run/vzl/share/rosetta/back.sock & echo agent=up\n");
    if (!console.saw("agent=up")) why_ = "the guest agent did not start: " + console.seen();
  }
  ~MoonHost() {
    if (vz_.pid() > 0) {
      (void)vz_.kill(SIGKILL);  // the moon goes with it
      (void)vz_.wait();
    }
    ::unlink(kernel_.c_str());
    ::unlink(config_.c_str());
  }
  const std::string& why() const { return why_; }

 private:
  std::string kernel_, config_;
  verdanook::common::Child vz_;
  std::string why_ = "";
};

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
    } else if (middle == Middle::Moon) {
      // The moon's root is an unprivileged user of the host: what it must
      // reach in the share is open to others.
      const std::string share = dir_ + "/share";
      ::mkdir(share.c_str(), 0711);
      ::chmod(share.c_str(), 0711);
      back_ = share + "/back.sock";
      back_listener_ = listen_at(back_);
      ::chmod(back_.c_str(), 0666);
      server_ = std::thread([this] { serve(); });
      moon_host_ = std::make_unique<MoonHost>(dir_, front_, share);
      if (moon_host_->why().empty() && !waitForPath()) why_ = "no client reached the server through the moon";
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
    if (proxy_) vm_host::testing::stop_and_drain(moon_->q, proxy_);
    moon_.reset();
    moon_host_.reset();
    ::unlink(front_.c_str());
    if (!back_.empty()) ::unlink(back_.c_str());
    ::rmdir((dir_ + "/share").c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& front() const { return front_; }
  // Why the path could not be made; empty when it works.
  std::string why() const { return moon_host_ && !moon_host_->why().empty() ? moon_host_->why() : why_; }

 private:
  void serve() {
    while (!stop_) {
      int fd = ::accept4(back_listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      std::thread(serve_one, UniqueFd(fd), sink_).detach();
    }
  }

  // The guest agent listens a moment after it starts: until then vz closes
  // clients unserved. Probes until one reaches the server (bounded); false
  // when none did.
  bool waitForPath() {
    for (int attempt = 0; attempt < 600 && accepted_ == 0; ++attempt) {
      UniqueFd probe = connect_to(front_);
      ::shutdown(probe.get(), SHUT_WR);
      drain(probe.get());
      if (accepted_ == 0) usleep(50000);
    }
    return accepted_ != 0;
  }

  bool sink_;
  std::string dir_, front_, back_, why_;
  UniqueFd back_listener_;
  std::thread server_;
  verdanook::common::Child socat_;
  std::unique_ptr<vm_host::testing::FakeMoon> moon_;
  std::shared_ptr<vm_host::SocketProxy> proxy_;
  std::unique_ptr<MoonHost> moon_host_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
};

void BM_ControlThroughput(benchmark::State& state) {
  Path path(static_cast<Middle>(state.range(0)), true);
  if (!path.why().empty()) {
    state.SkipWithError(path.why().c_str());
    return;
  }
  measure_throughput(state, path.front());
}

void BM_ControlConnectionRate(benchmark::State& state) {
  Path path(static_cast<Middle>(state.range(0)), false);
  if (!path.why().empty()) {
    state.SkipWithError(path.why().c_str());
    return;
  }
  measure_connections(state, path.front());
}

// middle: 0 SocketProxy on the fake backend, 1 socat, 2 vz + zuzi-uds in a
// process moon.
void middles(benchmark::internal::Benchmark* b) {
  b->ArgName("middle")
      ->Arg(static_cast<int>(Middle::Proxy))
      ->Arg(static_cast<int>(Middle::Socat))
      ->Arg(static_cast<int>(Middle::Moon));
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
  const int moon = (*bridge)->file_handle();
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
