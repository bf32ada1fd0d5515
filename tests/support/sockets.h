// Socket helpers shared by the tests: Unix listeners and connectors that
// wait for a real peer with a bounded deadline, bounded reads, and seeded
// byte streams checked by SHA-256 at the far end.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fd_io.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "common/socket_io.h"
#include "common/unique_fd.h"
#include "common/unix_address.h"
#include "tests/support/testing.h"

namespace verdanook::testing {

// A Unix stream listener at `path`, or an invalid descriptor.
inline common::UniqueFd unix_listen(const std::string& path, int backlog = 128) {
  const auto address = common::unix_address(path);
  if (!address) return common::UniqueFd();
  common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::bind(fd.get(), address->get(), address->size()) != 0 || ::listen(fd.get(), backlog) != 0) {
    return common::UniqueFd();
  }
  return fd;
}

// The connected socket, or an invalid one with errno set.
// A listening socket's file appears at bind, a moment before listen; a
// connect refused in that moment never reaches the server, so it is retried
// for a bounded time. Other failures return at once with errno set.
inline common::UniqueFd unix_connect(const std::string& path) {
  const auto address = common::unix_address(path);
  if (!address) {
    errno = address.error().code;
    return common::UniqueFd();
  }
  const auto end = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), address->get(), address->size()) == 0) return fd;
    const int err = errno;
    fd.reset();
    if (err != ECONNREFUSED || std::chrono::steady_clock::now() >= end) {
      errno = err;
      return common::UniqueFd();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits at most `limit` for the fd to be readable (or at its end).
inline bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// The next connection on `listener`, or an invalid one after `limit`.
inline common::UniqueFd accept_within(int listener, std::chrono::milliseconds limit = kPatience) {
  if (!readable(listener, limit)) return common::UniqueFd();
  return common::UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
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

// True when the stream ends (the peer closed or shut down its side) within
// `limit` without another byte arriving first.
inline bool ends_without_data(int fd, std::chrono::milliseconds limit = kPatience) {
  if (!readable(fd, limit)) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Exactly `size` bytes, or fewer when the stream ends or stays silent for
// `limit`.
inline std::string read_exactly(int fd, size_t size, std::chrono::milliseconds limit = kPatience) {
  std::string out;
  char buf[65536];
  while (out.size() < size && readable(fd, limit)) {
    auto n = common::read_some(fd, buf, std::min(sizeof buf, size - out.size()));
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

// Closes `fd` with a reset rather than an orderly end.
inline void close_with_reset(common::UniqueFd& fd) {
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
    if (!common::send_all(fd, std::string_view(block.data(), n))) break;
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

}  // namespace verdanook::testing
