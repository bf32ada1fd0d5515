// What the process moon's tests share: the test moon's initramfs (built by
// scripts/make-test-initramfs into the build tree), reading its console,
// and the lines that start its guest agents.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "tests/support/testing.h"

namespace verdanook::vzl::process::test_moon {

inline std::string initramfs() { return verdanook::testing::binary_dir() + "/test-moon/initramfs.cpio"; }

// Starts the sandbox supervisor, waits (bounded) for its socket, then the
// guest agent bridging port 5000 to it; prints "agents=up".
inline constexpr std::string_view kStartAgents =
    "verdanook-sandbox & i=0; while [ ! -S /run/verdanook/sandbox.sock ] && [ $i -lt 600 ]; do sleep 0.05; "
    "i=$((i+1)); done; verdanook-zuzi-uds --socket /run/verdanook/sandbox.sock & echo agents=up";

// The supervisor's answer to "status" before any start.
inline constexpr std::string_view kIdleStatus = "{\"diagnostic\":\"\",\"running\":false}\n";

// What half_closed_exchange answers when the peer closed before taking the
// request.
inline constexpr std::string_view kSendFailed = "(send failed)";

// Sends `request` on the stream `fd`, half-closes it and returns the whole
// answer (the request/answer of a control client, as a host client does).
inline std::string half_closed_exchange(int fd, std::string_view request) {
  size_t at = 0;
  while (at < request.size()) {
    ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return std::string(kSendFailed);
    at += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  return reply;
}

// Console output read from `fd` and kept.
class Console {
 public:
  explicit Console(int fd = -1) : fd_(fd) {}
  void attach(int fd) { fd_ = fd; }

  // Everything seen, once it holds `needle` or `limit` has run out.
  const std::string& read_until(std::string_view needle,
                                std::chrono::steady_clock::duration limit = verdanook::testing::kPatience) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      seen_.append(buf, static_cast<size_t>(n));
    }
    return seen_;
  }
  bool saw(std::string_view needle, std::chrono::steady_clock::duration limit = verdanook::testing::kPatience) {
    return read_until(needle, limit).find(needle) != std::string::npos;
  }
  const std::string& seen() const { return seen_; }
  void clear() { seen_.clear(); }

 private:
  int fd_;
  std::string seen_;
};

}  // namespace verdanook::vzl::process::test_moon
