/*
 * Test helpers that run a real wireguard-go peer and read its state back. wireguard_go_unavailable
 * checks that the host can run it. Netns::enter then moves the calling thread into a fresh
 * namespace, so the process WireGuardGo::start spawns afterwards, and its interface, live there.
 * Readiness and later queries use the interface's Unix control socket (answers_get) and the wg
 * tool (run, counter, listen_port). Teardown goes the other way: WireGuardGo::stop, then
 * Netns::leave.
 */
#include "network/testing/wireguard_go.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/fd_io.h"
#include "common/socket_io.h"
#include "common/spawn.h"
#include "common/unix_address.h"
#include "tests/support/sockets.h"
#include "tests/support/testing.h"

namespace verdanook::network::interop {

using namespace std::chrono_literals;
namespace vt = verdanook::testing;

// Exit status 0 from `sh -c "command -v tool"` means the shell finds the tool on PATH.
bool on_path(const char* tool) { return vt::run_command({"sh", "-c", std::string("command -v ") + tool}).status == 0; }

// Only '\n' and ' ' are stripped, so a trailing tab or '\r' stays.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string base64_key(const std::array<uint8_t, 32>& key) {
  // The libsodium macro counts the terminating NUL, and bin2base64 writes it, so returning the
  // array copies up to that NUL; 32 bytes give 44 characters ending in one '='.
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

std::string unique_tag() {
  // The counter is per process and the pid is cut to at most five digits, e.g. pid 1234567 gives
  // "34567x0", then "34567x1".
  static int counter = 0;
  return std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
}

std::optional<std::string> wireguard_go_unavailable() {
  // Checks run in a fixed order and the first failure is the reason returned: root, then ip,
  // wireguard-go and wg, then the tun device.
  if (!vt::is_root()) return "needs root for a network namespace";
  for (const char* tool : {"ip", "wireguard-go", "wg"}) {
    if (!on_path(tool)) return std::string(tool) + " is not installed (scripts/setup installs it)";
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  return std::nullopt;
}

std::optional<std::string> Netns::enter(const std::string& name) {
  auto add = vt::run_command({"ip", "netns", "add", name});
  if (add.status != 0) return "ip netns add refused: " + trim(add.output);
  // The name is recorded before anything else can fail, so every later leave() deletes the
  // namespace that `ip netns add` created.
  name_ = name;
  original_.reset(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  common::UniqueFd target(::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!original_.valid() || !target.valid() || ::setns(target.get(), CLONE_NEWNET) != 0) {
    // The message is built before leave(), whose commands may change errno.
    const std::string reason = std::string("cannot enter the namespace: ") + std::strerror(errno);
    leave();
    return reason;
  }
  // Set only after setns succeeds, so leave() switches back only a thread that actually moved.
  entered_ = true;
  auto up = vt::run_command({"ip", "link", "set", "lo", "up"});
  if (up.status != 0) {
    leave();
    return "ip link set lo up: " + trim(up.output);
  }
  return std::nullopt;
}

void Netns::leave() {
  // The thread goes back to its old namespace before the named one is deleted; with name_ cleared,
  // a second call does nothing.
  if (entered_) ::setns(original_.get(), CLONE_NEWNET);
  entered_ = false;
  original_.reset();
  if (!name_.empty()) vt::run_command({"ip", "netns", "del", name_});
  name_.clear();
}

std::optional<std::string> WireGuardGo::start(const std::string& iface, const std::string& log_path,
                                              const std::vector<std::string>& extra_env, const std::string& program) {
  // Stopping first means calling start again on the same object replaces the old process instead
  // of leaking it.
  stop();
  iface_ = iface;
  log_path_ = log_path;
  common::SpawnOptions options;
  options.argv = {program, "-f", iface_};
  // The environment is replaced, not inherited: only these two entries plus extra_env.
  options.environment = std::vector<std::string>{"LOG_LEVEL=verbose", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  options.environment->insert(options.environment->end(), extra_env.begin(), extra_env.end());
  auto started = vt::Peer::start(std::move(options), log_path, log_path);
  if (!started) return started.error();
  process_ = std::move(*started);
  // The lambda is the readiness probe; a non-empty result is the reason wait_answering gave up.
  if (auto silent = process_.wait_answering([&] { return answers_get(socket_path()); }))
    return "wireguard-go did not come up: " + *silent;
  return std::nullopt;
}

void WireGuardGo::stop() {
  if (process_.pid() <= 0) return;
  // The socket file is removed as well, and process_ is reset so that a second stop() returns at
  // the pid check.
  process_.stop(SIGTERM, 5s);
  ::unlink(socket_path().c_str());
  process_ = vt::Peer();
}

bool answers_get(const std::string& path) {
  const auto address = common::unix_address(path);
  if (!address) return false;
  common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), address->get(), address->size()) != 0) return false;
  // The request is a `get=1` line ended by an empty line, the same exchange wg uses.
  if (!common::send_all(fd.get(), "get=1\n\n")) return false;
  // The answer is the device's settings and errno, ended by an empty line;
  // its size is bounded by the few peers a test configures.
  std::string answer;
  char buffer[4096];
  // Reading stops at the empty-line terminator, at 1 MiB (1 << 20 bytes), after 1 s with no data,
  // or on EOF or error.
  while (answer.size() < 1 << 20 && !answer.ends_with("\n\n") && vt::readable(fd.get(), 1s)) {
    auto n = common::read_some(fd.get(), buffer, sizeof buffer);
    if (!n || *n == 0) break;
    answer.append(buffer, *n);
  }
  // Success means errno=0 as a whole line at the end, e.g. "listen_port=51820\nerrno=0\n\n";
  // "errno=1\n\n" fails.
  return answer == "errno=0\n\n" || answer.ends_with("\nerrno=0\n\n");
}

std::string WireGuardGo::run(const std::vector<std::string>& argv) const {
  auto r = vt::run_command(argv);
  // EXPECT_EQ does not stop the test, so the output is still returned on failure; argv must not be
  // empty.
  EXPECT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.output;
  return r.output;
}

uint64_t WireGuardGo::counter(const std::string& what, size_t column) const {
  const std::string out = trim(run({"wg", "show", iface_, what}));
  std::vector<std::string> cols;
  size_t start = 0;
  // Splits on tabs only: "KEY\t1024\t2048" gives three fields, and column 2 is 2048. A second
  // peer's line stays joined to the last field, where stoull reads only the leading digits.
  for (size_t tab; (tab = out.find('\t', start)) != std::string::npos; start = tab + 1) {
    cols.push_back(out.substr(start, tab - start));
  }
  cols.push_back(out.substr(start));
  if (column >= cols.size()) return 0;
  try {
    // Non-numeric text or a value out of range throws and becomes 0.
    return std::stoull(cols[column]);
  } catch (const std::exception&) {
    return 0;
  }
}

uint16_t WireGuardGo::listen_port() const {
  try {
    // Empty or non-numeric output throws in stoi and gives 0.
    return static_cast<uint16_t>(std::stoi(trim(run({"wg", "show", iface_, "listen-port"}))));
  } catch (const std::exception&) {
    return 0;
  }
}

std::string WireGuardGo::log_excerpt() const {
  const std::string log = vt::read_file(log_path_);
  std::string kept;
  size_t flood = 0;
  // The last line is kept even without a trailing newline, and it gets one appended.
  for (size_t at = 0, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    if (line.find("Sending cookie response") != std::string::npos ||
        line.find("Received invalid initiation") != std::string::npos) {
      ++flood;
    } else {
      kept += line + "\n";
    }
  }
  // Only the last 6000 kept characters remain, e.g. 10000 kept gives substr(4000), which may start
  // mid-line.
  return "wireguard-go log (" + std::to_string(flood) + " flood lines left out):\n" +
         kept.substr(kept.size() > 6000 ? kept.size() - 6000 : 0);
}

}  // namespace verdanook::network::interop
