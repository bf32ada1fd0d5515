/*
 * Builds and reads the handshake lines. read_line takes one byte per read call, so it stops
 * exactly after the line feed. parse_line checks the word, one space, the digits and the final
 * line feed before it converts the number.
 */
#include "common/vsock_line.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace verdanook::common::vsock_line {

std::string connect_line(uint32_t port) { return "CONNECT " + std::to_string(port) + "\n"; }
std::string ok_line(uint32_t port) { return "OK " + std::to_string(port) + "\n"; }

std::optional<std::string> read_line(int fd) {
  std::string line;
  while (line.size() < kLineLimit) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.push_back(c);
    if (c == '\n') return line;
  }
  return std::nullopt;
}

std::optional<uint32_t> parse_line(std::string_view s, std::string_view word) {
  // The size check leaves at least one byte between the space and the line feed; for example, "OK
  // 7\n" with the word "OK" gives the digits "7".
  if (!s.starts_with(word) || s.size() < word.size() + 3 || s[word.size()] != ' ' || s.back() != '\n')
    return std::nullopt;
  std::string_view digits = s.substr(word.size() + 1, s.size() - word.size() - 2);
  uint32_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // end must reach the byte before the line feed, so anything after the number is refused. A value
  // beyond uint32_t fails with result_out_of_range.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits[0] < '0' || digits[0] > '9')
    return std::nullopt;
  return port;
}

int set_receive_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace verdanook::common::vsock_line
