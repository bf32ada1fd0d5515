// Helpers for the guest tests: Unix and TCP sockets, bounded waits, hashed streams,
// and the built guest programs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fd_io.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "common/socket_io.h"
#include "common/spawn.h"
#include "common/unique_fd.h"
#include "tests/support/sockets.h"
#include "tests/support/testing.h"

extern char** environ;

namespace verdanook::guest::test {

using common::UniqueFd;

// A guest program of this build: they are built beside the test executable.
inline std::string binary(const std::string& name) { return verdanook::testing::built_beside(name); }

using verdanook::testing::exists;
using verdanook::testing::kPatience;
using verdanook::testing::wait_until;

using verdanook::testing::unix_connect;
using verdanook::testing::unix_listen;

inline sockaddr_in loopback(const char* address, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  return addr;
}

inline UniqueFd tcp_connect(const char* address, uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback(address, port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

// A loopback TCP port that nothing listens on right now.
inline uint16_t free_tcp_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback("127.0.0.1", 0);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

inline bool send_all(int fd, std::string_view data) { return common::send_all(fd, data).has_value(); }

using verdanook::testing::close_with_reset;
using verdanook::testing::fill;
using verdanook::testing::random_bytes;
using verdanook::testing::read_all;
using verdanook::testing::read_line;
using verdanook::testing::readable;
using verdanook::testing::receive_stream;
using verdanook::testing::send_stream;

// Our environment plus `extra` ("NAME=value").
inline std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pids of `pid`'s children.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  pid_t child;
  while (in >> child) out.push_back(child);
  return out;
}

// True while `pid` exists and is not a zombie.
inline bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The names of `pid`'s threads.
inline std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  auto out = common::run_collect({.argv = {"/bin/sh", "-c", "cat " + task + "/*/comm"}});
  if (!out) return names;
  std::istringstream lines(out->out);
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  return names;
}

// Reads a child's stderr lines as they come, without blocking the test.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next complete line (without "\n"), or nullopt after `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit = kPatience) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto lf = pending_.find('\n');
      if (lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable(fd_, left)) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;
};

}  // namespace verdanook::guest::test
