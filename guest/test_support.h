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
#include "common/unix_address.h"
#include "tests/support/testing.h"

extern char** environ;

namespace verdanook::guest::test {

using common::UniqueFd;

// A guest program of this build: they are built beside the test executable.
inline std::string binary(const std::string& name) { return verdanook::testing::built_beside(name); }

using verdanook::testing::exists;
using verdanook::testing::kPatience;
using verdanook::testing::wait_until;


inline UniqueFd unix_listen(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto addr = common::unix_address(path);
  if (!addr || ::bind(fd.get(), addr->get(), addr->size()) != 0 || ::listen(fd.get(), 128) != 0)
    return UniqueFd();
  return fd;
}

// The connected socket, or an invalid one with errno set.
// A listening socket's file appears at bind, a moment before listen; a
// connect refused in that moment never reaches the server, so it is retried
// for a bounded time. Other failures return at once with errno set.
inline UniqueFd unix_connect(const std::string& path) {
  const auto addr = common::unix_address(path);
  if (!addr) {
    errno = addr.error().code;
    return UniqueFd();
  }
  const auto end = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), addr->get(), addr->size()) == 0) return fd;
    const int err = errno;
    fd.reset();
    if (err != ECONNREFUSED || std::chrono::steady_clock::now() >= end) {
      errno = err;
      return UniqueFd();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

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

// Waits at most `limit` for the fd to be readable.
inline bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// Everything until end of input (or an error, or `limit` of silence).
inline std::string read_all(int fd, std::chrono::milliseconds limit = kPatience) {
  std::string out;
  char buf[65536];
  while (readable(fd, limit)) {
    auto n = common::read_some(fd, buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// One line (with its "\n"), read byte by byte; empty on end of input or silence.
inline std::string read_line(int fd, std::chrono::milliseconds limit = kPatience) {
  std::string line;
  while (readable(fd, limit)) {
    char c;
    if (::read(fd, &c, 1) != 1) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

// Sends from `fd` without blocking until nothing more fits anywhere along
// the way (200 ms of refusals in a row).
inline void fill(int fd) {
  std::string chunk(1 << 16, 'x');
  auto refused_since = std::chrono::steady_clock::now();
  for (int i = 0; i < 100000; ++i) {
    if (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
      refused_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - refused_since > std::chrono::milliseconds(200)) {
      return;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

// Closes `fd` with a reset rather than an orderly end (TCP).
inline void close_with_reset(UniqueFd& fd) {
  linger reset{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  fd.reset();
}

inline std::string random_bytes(size_t size, uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// Sends `total` bytes of a seeded stream in 1 MiB blocks, then half-closes;
// returns the stream's SHA-256.
inline std::string send_stream(int fd, size_t total, uint32_t seed) {
  std::string block = random_bytes(1 << 20, seed);
  common::Sha256 sha;
  size_t sent = 0;
  while (sent < total) {
    size_t n = std::min(block.size(), total - sent);
    sha.update(block.data(), n);
    if (!send_all(fd, std::string_view(block.data(), n))) break;
    sent += n;
    block[0] = static_cast<char>(block[0] + 1);  // not the same block each time
  }
  ::shutdown(fd, SHUT_WR);
  return common::to_hex(sha.finish());
}

// Reads to end of input; returns the SHA-256 and counts the bytes.
inline std::string receive_stream(int fd, size_t* count) {
  common::Sha256 sha;
  std::vector<char> buf(1 << 16);
  *count = 0;
  for (;;) {
    auto n = common::read_some(fd, buf.data(), buf.size());
    if (!n || *n == 0) break;
    sha.update(buf.data(), *n);
    *count += *n;
  }
  return common::to_hex(sha.finish());
}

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
