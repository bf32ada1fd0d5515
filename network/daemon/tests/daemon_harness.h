// Running the built verdanook-network from outside, as its controller
// would: a planet's files (key, configuration, private link directory), the
// daemon process, its ready file, and moon packets and frames. The moons'
// VM hosts are the fakes of network/daemon/testing.
//
// Every wait is bounded by a deadline on real time (testing::kPatience
// unless given), so a slow or loaded machine waits longer but never forever.
// Processes are ended by their pid only. One test thread uses these.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/uuid.h"
#include "network/daemon/config.h"
#include "network/daemon/testing/fake_vm_host.h"
#include "network/lease.h"
#include "network/policy.h"
#include "tests/support/peer.h"
#include "tests/support/testing.h"

namespace verdanook::network::daemon::harness {

using Key = config::Key;
using daemon::testing::FakeVmHost;
using daemon::testing::ReadEnd;

// The program under test: $VERDANOOK_NETWORK_PROGRAM when set, else the one
// built beside the running test.
std::string program();

// A moon: its lease, its planet and its group.
struct Moon {
  ZuziLease lease;
  common::Uuid owner;
  std::optional<common::Uuid> group;

  ZuziRoute route() const {
    return ZuziRoute{lease.session_id, owner, lease.lease_epoch, lease.generation, group, true};
  }
};

// A moon of `owner` numbered `n` (distinct sessions for distinct n), in `group`.
Moon moon(uint8_t n, const common::Uuid& owner, const common::Uuid& group);
common::Uuid planet_id(uint8_t n);

// What a ready file says.
struct Ready {
  std::string executable;
  std::string listen;
  int64_t pid = 0;
  std::string public_key;
  uint64_t revision = 0;
};

// One planet's files in `dir` (created 0700): key (0600), the configuration
// network.json (0600, replaced by rename so the daemon never reads half a
// file) and links/ (0700) for the link sockets.
class Planet {
 public:
  Planet(std::string dir, const common::Uuid& id);

  const common::Uuid& id() const { return id_; }
  const std::string& dir() const { return dir_; }
  std::string config_path() const { return dir_ + "/network.json"; }
  std::string ready_path() const { return dir_ + "/network.ready.json"; }
  std::string key_path() const { return dir_ + "/key"; }
  std::string links_dir() const { return dir_ + "/links"; }
  std::string link_path(const ZuziLease& lease) const { return links_dir() + "/" + lease.socket_name(); }
  const std::string& public_key() const { return public_key_; }

  // The configuration's fields; write() puts them in the file.
  uint64_t revision = 1;
  std::string listen = "127.0.0.1:0";
  struct PeerEntry {
    common::Uuid id;
    std::string public_key;
    std::string endpoint;
  };
  std::vector<PeerEntry> peers;
  std::vector<ZuziRoute> moons;
  std::vector<ZuziLease> links;  // at link_path(lease)
  std::optional<std::string> relay_socket;

  std::string config_text() const;
  void write() const;
  // Adds `other` as a peer reachable at `endpoint`.
  void add_peer(const Planet& other, const std::string& endpoint);

  // The ready file once its revision is at least `revision`, or nullopt
  // after `limit`.
  std::optional<Ready> wait_ready(uint64_t revision,
                                  std::chrono::milliseconds limit = verdanook::testing::kPatience) const;

 private:
  std::string dir_;
  common::Uuid id_;
  std::string public_key_;
};

// The ready file's content, or nullopt while it is missing or unreadable.
std::optional<Ready> read_ready(const std::string& path);

// A child process with its standard output and error going to files.
class Process {
 public:
  Process() = default;
  ~Process() { stop(); }
  Process(Process&& other) noexcept = default;
  // Stops the child this one held first.
  Process& operator=(Process&& other) noexcept = default;
  Process(const Process&) = delete;

  // Runs argv (argv[0] a path) in `cwd` (empty: the test's own).
  static Process start(const std::vector<std::string>& argv, const std::string& output_dir,
                       const std::string& cwd = "");

  pid_t pid() const { return peer_.pid(); }
  // The exit status (128 + signal when killed), or nullopt while it still
  // runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = verdanook::testing::kPatience);
  bool running() { return start_error_.empty() && peer_.running(); }
  // Sends `signal` to this child only.
  void signal(int signal) { peer_.signal(signal); }
  // SIGKILL and reap, when still running.
  void stop() { peer_.stop(SIGKILL); }

  // Waits until `answering` holds while it runs; nullopt then, else how it
  // ended (or that it still runs) and its last words.
  std::optional<std::string> wait_answering(const std::function<bool()>& answering,
                                            std::chrono::milliseconds limit = verdanook::testing::kPatience);
  // How it ended, or that it runs, and its last words on standard error.
  std::string report();

  std::string out() const { return peer_.out(); }
  std::string err() const { return peer_.err(); }

 private:
  verdanook::testing::Peer peer_;
  std::string start_error_;  // why it could not be started
};

// VmRSS of `pid` in KiB, or -1.
long resident_kib(pid_t pid);

// A running daemon on a planet's configuration, ready at its first revision.
struct Daemon {
  Process process;
  Ready ready;
};
// Starts verdanook-network on the planet's written configuration and waits
// for its ready file to show this process and `planet.revision`; nullopt
// (with the process stopped, and in `why` how it ended or that it still
// ran, with its last words) when it does not.
// `launcher`, when given, runs the program (its words come first, the
// program's after them); it must exec it in its own process, as prlimit
// does, since the ready file names the daemon's pid.
std::optional<Daemon> start_daemon(const Planet& planet, const std::string& output_dir, std::string* why,
                                   const std::vector<std::string>& launcher = {});

// A launcher for start_daemon that has the daemon print its drop counts
// (kDropReportVariable, run.h).
std::vector<std::string> reporting_drops();
// The counts of the last drop line in a daemon's standard error, by name (a
// link socket's file name, "relay", "planets") and reason ("share",
// "queue-full", ...); empty before any line.
using DropReport = std::map<std::string, std::map<std::string, uint64_t>>;
DropReport last_drop_report(const std::string& daemon_stderr);

// Two planets' daemons, each the other's peer.
struct DaemonPair {
  Daemon a, b;
};
// Starts the daemons of `a` and `b` (both written), then makes each the
// other's peer at the address it bound and waits until both run that
// revision; nullopt (with the daemons stopped and why in `why`) when either
// does not.
std::optional<DaemonPair> start_peered_daemons(Planet& a, Planet& b, const std::string& output_dir, std::string* why);

// An IPv6 packet (next header 17, hop limit 64) from moon `from` to moon `to`.
std::vector<uint8_t> packet(const common::Uuid& from, const common::Uuid& to, std::string_view payload);
// That packet in a frame from `from`'s MAC to `to`'s MAC.
std::vector<uint8_t> frame(const common::Uuid& from, const common::Uuid& to, std::string_view payload);

// Sends a frame with `text` from moon `src` to moon `dst` again and again
// until `to` receives that very frame (bounded by `limit`), skipping any
// other frame it reads meanwhile: a frame is dropped until the daemon has
// taken the link connection in, while its channels are full, and between
// planets the first waits for a handshake. The frame received, or nullopt.
std::optional<std::vector<uint8_t>> deliver(FakeVmHost& from, FakeVmHost& to, const Moon& src, const Moon& dst,
                                            const std::string& text,
                                            std::chrono::milliseconds limit = verdanook::testing::kPatience);

// The next frame `to` reads that is not a copy of `delivered`: deliver()
// may have sent it more than once, and copies can trail the one it saw.
std::expected<std::vector<uint8_t>, ReadEnd> next_other_than(
    FakeVmHost& to, const std::vector<uint8_t>& delivered,
    std::chrono::milliseconds limit = verdanook::testing::kPatience);

}  // namespace verdanook::network::daemon::harness
