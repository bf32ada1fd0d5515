// Test support for the loopback server and its executable: an event stream
// read on its own thread, raw connections, and answers read off them.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "apps/desktop/loopback/loopback_server.h"
#include "common/socket_io.h"
#include "common/unique_fd.h"

namespace verdanook::desktop::loopback::loopback_testing {

// Generous: the machine may be loaded; a passing run never waits this long.
inline constexpr std::chrono::seconds kDeadline{30};

// Reads one event stream on its own thread, collecting what arrives.
class StreamReader {
 public:
  StreamReader(uint16_t port, httplib::Headers headers) : client_("127.0.0.1", port) {
    client_.set_read_timeout(kDeadline);
    thread_ = std::thread([this, headers] {
      auto r = client_.Get(std::string(kEventsPath), headers, [this](const char* data, size_t n) {
        std::lock_guard lock(mu_);
        text_.append(data, n);
        return true;
      });
      std::lock_guard lock(mu_);
      ended_ = true;
    });
  }
  ~StreamReader() {
    client_.stop();
    thread_.join();
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  httplib::Client client_;
  std::mutex mu_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

// A raw connection to `port` from the loopback address `source`: local
// peers may come from any address of 127/8.
inline common::UniqueFd connect_from(const char* source, uint16_t port) {
  common::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = ::inet_addr(source);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!sock.valid() || ::bind(sock.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(sock.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return {};
  }
  return sock;
}

// A command message from the page (`authority` is "127.0.0.1:<port>") as
// written on a raw connection; `extra_headers` are whole lines.
inline std::string invoke_request(std::string_view authority, std::string_view token, std::string_view body,
                                  std::string_view extra_headers = "") {
  std::string out = "POST " + std::string(kInvokePath) + " HTTP/1.1\r\nHost: " + std::string(authority);
  out += "\r\nOrigin: http://" + std::string(authority) + "\r\n" + std::string(kTokenHeader) + ": " +
         std::string(token) + "\r\nContent-Type: application/json\r\n" + std::string(extra_headers);
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  return out;
}

// Whether the server closed `fd` (end of input, or a reset) within `limit`.
inline bool closed_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Bytes that hold one whole answer with a Content-Length body: its length,
// or 0 while it is incomplete.
inline size_t answer_size(std::string_view got) {
  const size_t head_end = got.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return 0;
  const size_t field = got.find("Content-Length: ");
  const size_t length = field < head_end ? std::stoul(std::string(got.substr(field + 16, 20))) : 0;
  return got.size() >= head_end + 4 + length ? head_end + 4 + length : 0;
}

// The answer to one request written on `fd`, read whole (head and
// Content-Length body), so the next one can follow; what came when the
// connection ended first, or the deadline passed.
inline std::string answer(int fd, std::string_view request) {
  if (!request.empty() && !common::send_all(fd, request)) return "write failed";
  std::string got;
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (answer_size(got) == 0 && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// The status line of answer(fd, request).
inline std::string status_line(int fd, std::string_view request) {
  const std::string got = answer(fd, request);
  return got.substr(0, got.find("\r\n"));
}

}  // namespace verdanook::desktop::loopback::loopback_testing
