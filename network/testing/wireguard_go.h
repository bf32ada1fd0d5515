// A real WireGuard peer for tests: Debian's wireguard-go, configured with
// wg, inside a network namespace the test creates and removes.
//
// The calling thread moves into the namespace (and every program it starts
// lands there too), so sockets the test opens on 127.0.0.1 meet the peer and
// nothing outside. /var/run/wireguard is not per namespace: each instance
// gets a unique interface name. wireguard-go is stopped by its own pid.
// Needs root, /dev/net/tun, ip, wireguard-go and wg: unavailable() says
// which is missing, so a test can skip with that reason.
//
// One test thread uses these; not thread-safe.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "tests/support/peer.h"

namespace verdanook::network::interop {

bool on_path(const char* tool);
// Without trailing newlines and spaces.
std::string trim(std::string s);
// Standard base64 of a 32-byte key, as wg takes it.
std::string base64_key(const std::array<uint8_t, 32>& key);
// A short tag unique within this machine's tests: pid and a counter.
std::string unique_tag();

// Why wireguard-go cannot run here (not root, a tool or /dev/net/tun
// missing), or nullopt when it can.
std::optional<std::string> wireguard_go_unavailable();

// A fresh network namespace that the calling thread has entered, with lo up.
// Destroying it returns the thread to its former namespace and deletes the
// namespace; stop whatever runs inside first.
class Netns {
 public:
  Netns() = default;
  ~Netns() { leave(); }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  // Creates and enters `name`; the reason when `ip netns add` or entering
  // fails (nothing is left behind then).
  std::optional<std::string> enter(const std::string& name);
  void leave();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  common::UniqueFd original_;
  bool entered_ = false;
};

// One wireguard-go process serving interface `iface`.
class WireGuardGo {
 public:
  WireGuardGo() = default;
  ~WireGuardGo() { stop(); }
  WireGuardGo(const WireGuardGo&) = delete;
  WireGuardGo& operator=(const WireGuardGo&) = delete;

  // Starts it in the foreground with verbose logging to `log_path` and
  // waits (bounded) until it answers a `get` on its control socket. Its
  // socket file alone says little: wireguard-go makes it before it may
  // still fail to serve it. The reason on failure, with how it ended and
  // its last words. `extra_env` entries ("NAME=value") are added to its
  // environment; `program` stands in for wireguard-go in the harness's own
  // tests.
  std::optional<std::string> start(const std::string& iface, const std::string& log_path,
                                   const std::vector<std::string>& extra_env = {},
                                   const std::string& program = "wireguard-go");
  // SIGTERM, then SIGKILL after 5 s; removes its control socket.
  void stop();

  // Runs `wg <args>` (or any argv) and returns its output; a non-zero
  // status adds a GoogleTest failure.
  std::string run(const std::vector<std::string>& argv) const;
  // Column `column` of `wg show <iface> <what>` for its first peer
  // ("<peer key>\t<a>[\t<b>]"), 0 when absent.
  uint64_t counter(const std::string& what, size_t column) const;
  // The UDP port it listens on.
  uint16_t listen_port() const;

  // Its log without the thousands of lines a handshake flood leaves,
  // cut to the last 6000 characters.
  std::string log_excerpt() const;

  const std::string& iface() const { return iface_; }
  pid_t pid() const { return process_.pid(); }

 private:
  std::string socket_path() const { return "/var/run/wireguard/" + iface_ + ".sock"; }

  std::string iface_;
  std::string log_path_;
  testing::Peer process_;
};

// Whether a `get` on the control socket at `path` is answered without an
// error, as wg would ask it.
bool answers_get(const std::string& path);

}  // namespace verdanook::network::interop
