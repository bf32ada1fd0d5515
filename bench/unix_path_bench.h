// What the benchmarks of byte bridges on Unix-socket paths share: the
// sockets at both ends, the socat middle they are compared with, and the
// two measurements (a long stream through one connection; connections per
// second, each one request and a short reply).
#pragma once

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/socket_io.h"
#include "common/spawn.h"
#include "common/unique_fd.h"
#include "common/unix_address.h"

namespace verdanook::bench {

inline constexpr size_t kTransfer = 256 << 20;  // per throughput iteration
inline constexpr std::string_view kRequest = "GET /status HTTP/1\n";  // 19 bytes
inline constexpr std::string_view kReply = "200 OK\n";

inline common::UnixAddress address(const std::string& path) {
  auto addr = common::unix_address(path);
  if (!addr) std::abort();  // the benchmark's own short temporary paths
  return *addr;
}

inline common::UniqueFd listen_at(const std::string& path) {
  ::unlink(path.c_str());
  common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto addr = address(path);
  if (::bind(fd.get(), addr.get(), addr.size()) != 0 || ::listen(fd.get(), 512) != 0) {
    std::perror("listen");
    std::abort();
  }
  return fd;
}

inline common::UniqueFd connect_to(const std::string& path) {
  const auto addr = address(path);
  for (int attempt = 0; attempt < 500; ++attempt) {
    common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), addr.get(), addr.size()) == 0) return fd;
    usleep(10000);  // socat may still be starting
  }
  std::perror("connect");
  std::abort();
}

// A failed send ends the transfer early; the benchmark's count shows it.
inline void write_all(int fd, std::string_view data) { (void)common::send_all(fd, data); }

inline size_t drain(int fd) {
  static thread_local std::vector<char> buf(1 << 16);
  size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<size_t>(n);
  return total;
}

// The server behind a middle: reads to the end, then answers unless a sink.
inline void serve_one(common::UniqueFd fd, bool sink) {
  drain(fd.get());
  if (!sink) write_all(fd.get(), kReply);
}

// `socat -b65536` between `front` (listening, a process per connection)
// and `back`.
inline common::Child spawn_socat(const std::string& front, const std::string& back) {
  auto child =
      common::spawn({.argv = {"socat", "-b65536", "UNIX-LISTEN:" + front + ",fork,backlog=512", "UNIX-CONNECT:" + back},
                     .stdout_mode = common::StreamMode::Null,
                     .stderr_mode = common::StreamMode::Null});
  if (!child) std::abort();
  return std::move(*child);
}

// kTransfer bytes per iteration through a new connection to `front`.
inline void measure_throughput(benchmark::State& state, const std::string& front) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string block(1 << 16, 'x');
  for (auto _ : state) {
    common::UniqueFd fd = connect_to(front);
    for (size_t sent = 0; sent < kTransfer; sent += block.size()) write_all(fd.get(), block);
    ::shutdown(fd.get(), SHUT_WR);
    drain(fd.get());  // end of input: everything went through
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

// One connection to `front` per iteration: the request, a half-close, the reply.
inline void measure_connections(benchmark::State& state, const std::string& front) {
  ::signal(SIGPIPE, SIG_IGN);
  for (auto _ : state) {
    common::UniqueFd fd = connect_to(front);
    write_all(fd.get(), kRequest);
    ::shutdown(fd.get(), SHUT_WR);
    if (drain(fd.get()) != kReply.size()) state.SkipWithError("short reply");
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace verdanook::bench
