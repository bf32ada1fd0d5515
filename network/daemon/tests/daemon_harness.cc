/*
 * Drives the built daemon as an outside controller would. Planet writes a key, a JSON
 * configuration and a links directory. start_daemon launches the program on that configuration and
 * polls the ready file until it names this pid and the planet's revision. start_peered_daemons
 * makes two such starts, rewrites both configurations with each other's bound address and waits
 * for the new revision. Changes follow one order: edit Planet's fields, raise revision, write,
 * then wait_ready. packet, frame, deliver and next_other_than build moon traffic and push it
 * through FakeVmHost connections.
 */
#include "network/daemon/tests/daemon_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/fd_io.h"
#include "common/json_parse.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/random.h"
#include "common/spawn.h"
#include "network/constants.h"
#include "network/daemon/run.h"
#include "network/packet.h"

namespace verdanook::network::daemon::harness {
namespace json = common::json;
namespace vt = verdanook::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string program() {
  const char* given = std::getenv("VERDANOOK_NETWORK_PROGRAM");
  // An empty variable counts as unset and falls back to the built program.
  return given != nullptr && *given != '\0' ? given : vt::built_beside("verdanook-network");
}

// Only byte 1 depends on n, so each n from 0 to 255 gives a different identifier; the first byte
// keeps these apart from moon sessions and generations.
common::Uuid planet_id(uint8_t n) {
  std::array<uint8_t, 16> b{};
  b[0] = 0x50;
  b[1] = n;
  b[6] = 0x40;
  b[8] = 0x80;
  return common::Uuid(b);
}

// Session and generation identifiers differ from each other and from planet_id in their first byte
// and carry n in byte 1; the lease epoch is 10 + n, so moon 3 has epoch 13.
Moon moon(uint8_t n, const common::Uuid& owner, const common::Uuid& group) {
  std::array<uint8_t, 16> s{}, g{};
  s[0] = 0x30;
  s[1] = n;
  s[6] = 0x40;
  s[8] = 0x80;
  g[0] = 0x60;
  g[1] = n;
  g[6] = 0x40;
  g[8] = 0x80;
  return Moon{ZuziLease{common::Uuid(s), 10u + n, common::Uuid(g)}, owner, group};
}

Planet::Planet(std::string dir, const common::Uuid& id) : dir_(std::move(dir)), id_(id) {
  // Each chmod sets the mode explicitly after creation, whatever the umask did to it.
  vt::make_dirs(dir_, 0700);
  ::chmod(dir_.c_str(), 0700);
  vt::make_dirs(links_dir(), 0700);
  ::chmod(links_dir().c_str(), 0700);
  Key key{};
  // A new random private key for every Planet, so each one has its own public key, derived here
  // for peers that add it.
  common::fill_random(key.data(), key.size());
  vt::write_file(key_path(), std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), 0600);
  ::chmod(key_path().c_str(), 0600);
  public_key_ = config::public_key_text(key);
}

void Planet::add_peer(const Planet& other, const std::string& endpoint) {
  peers.push_back(PeerEntry{other.id(), other.public_key(), endpoint});
}

// Fields are written in Planet's order. A moon without a group is written as JSON null,
// relaySocket is left out entirely when unset, and each link socket is given as its full path
// under links_dir.
std::string Planet::config_text() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("revision").unsigned_integer(revision);
  w.key("planetId").string(id_.canonical());
  w.key("keyFile").string(key_path());
  w.key("listen").string(listen);
  w.key("peers").begin_array();
  for (const PeerEntry& p : peers) {
    w.begin_object().key("id").string(p.id.canonical()).key("publicKey").string(p.public_key);
    w.key("endpoint").string(p.endpoint).end_object();
  }
  w.end_array();
  w.key("moons").begin_array();
  for (const ZuziRoute& r : moons) {
    w.begin_object().key("sessionId").string(r.session_id.canonical()).key("ownerId").string(r.owner_id.canonical());
    w.key("leaseEpoch").unsigned_integer(r.lease_epoch).key("generation").string(r.generation.canonical());
    w.key("group");
    if (r.group) {
      w.string(r.group->canonical());
    } else {
      w.null();
    }
    w.key("active").boolean(r.active).end_object();
  }
  w.end_array();
  w.key("links").begin_array();
  for (const ZuziLease& l : links) {
    w.begin_object().key("socket").string(link_path(l)).key("lease").begin_object();
    w.key("sessionId").string(l.session_id.canonical()).key("leaseEpoch").unsigned_integer(l.lease_epoch);
    w.key("generation").string(l.generation.canonical()).end_object().end_object();
  }
  w.end_array();
  if (relay_socket) w.key("relaySocket").string(*relay_socket);
  w.end_object();
  (void)w.finish();
  return out;
}

void Planet::write() const {
  // The new text goes to a hidden file in the same directory and is renamed over network.json, so
  // the file is replaced in one step.
  const std::string temp = dir_ + "/.network.json.new";
  vt::write_file(temp, config_text(), 0600);
  ::chmod(temp.c_str(), 0600);
  if (::rename(temp.c_str(), config_path().c_str()) != 0) throw std::runtime_error("rename " + config_path());
}

std::optional<Ready> read_ready(const std::string& path) {
  // A missing file gives nullopt, so callers can poll until the daemon writes it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    auto n = common::read_some(fd, buffer, sizeof buffer);
    // A read error ends the loop like end of file; a partly read file then fails to parse or
    // validate below and yields nullopt.
    if (!n || *n == 0) break;
    text.append(buffer, *n);
  }
  ::close(fd);
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  // The record must have exactly these five fields, and any unknown field makes it fail.
  auto record = json::Record::read(*doc, "ready", {"executable", "listen", "pid", "publicKey", "revision"}, false,
                                   json::UnknownFields::refuse);
  if (!record) return std::nullopt;
  Ready ready;
  auto executable = json::read_field(*record, "executable", json::read_string);
  auto listen = json::read_field(*record, "listen", json::read_string);
  auto pid = json::read_field(*record, "pid", json::read_i64);
  auto key = json::read_field(*record, "publicKey", json::read_string);
  auto revision = json::read_field(*record, "revision", json::read_u64);
  if (!executable || !listen || !pid || !key || !revision) return std::nullopt;
  return Ready{*executable, *listen, *pid, *key, *revision};
}

std::optional<Ready> Planet::wait_ready(uint64_t at_least, std::chrono::milliseconds limit) const {
  std::optional<Ready> ready;
  // Each read is kept so that the last ready file seen can be checked after wait_until; the check
  // is repeated because wait_until may stop at the limit with an older revision.
  vt::wait_until(
      [&] {
        ready = read_ready(ready_path());
        return ready && ready->revision >= at_least;
      },
      limit);
  if (ready && ready->revision >= at_least) return ready;
  return std::nullopt;
}

Process Process::start(const std::vector<std::string>& argv, const std::string& output_dir, const std::string& cwd) {
  // The static counter gives each process started in this test program its own output files:
  // process-0.out, process-1.err, and so on.
  static int counter = 0;
  Process p;
  const std::string base = output_dir + "/process-" + std::to_string(counter++);
  common::SpawnOptions options;
  options.argv = argv;
  if (!cwd.empty()) options.working_directory = cwd;
  // A start failure is kept as text instead of thrown; wait then reports 127, and wait_answering
  // and report return that text.
  auto started = vt::Peer::start(std::move(options), base + ".out", base + ".err");
  if (started) {
    p.peer_ = std::move(*started);
  } else {
    p.start_error_ = started.error();
  }
  return p;
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  if (!start_error_.empty()) return 127;
  const auto status = peer_.wait(limit);
  if (!status) return std::nullopt;
  // A child killed by a signal maps to 128 plus the signal number, so SIGKILL (9) gives 137.
  return status->exited ? status->code : 128 + status->signal;
}

std::optional<std::string> Process::wait_answering(const std::function<bool()>& answering,
                                                   std::chrono::milliseconds limit) {
  if (!start_error_.empty()) return start_error_;
  return peer_.wait_answering(answering, limit);
}

std::string Process::report() { return start_error_.empty() ? peer_.report() : start_error_; }

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // At most 256 lines are scanned; -1 when the file cannot be read or has no VmRSS line.
  for (int i = 0; i < 256 && std::getline(status, line); ++i) {
    // The line reads like "VmRSS:    1234 kB"; stol skips the spaces after the label and stops at
    // the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::optional<Daemon> start_daemon(const Planet& planet, const std::string& output_dir, std::string* why,
                                   const std::vector<std::string>& launcher) {
  // Launcher words come first, then the program and the configuration path; with reporting_drops()
  // that is /usr/bin/env, the variable, the program and the path.
  std::vector<std::string> argv = launcher;
  argv.push_back(program());
  argv.push_back(planet.config_path());
  Daemon d{Process::start(argv, output_dir), {}};
  std::optional<Ready> ready;
  const auto silent = d.process.wait_answering([&] {
    ready = read_ready(planet.ready_path());
    // The pid check rejects a ready file left by an earlier daemon in the same directory, and the
    // revision check rejects one written for an older configuration.
    return ready && ready->pid == d.process.pid() && ready->revision >= planet.revision;
  });
  // wait_answering returns nullopt on success, so `ready` then holds the matching file from the
  // last poll.
  if (!silent) {
    d.ready = *ready;
    return d;
  }
  if (why) *why = "the daemon did not become ready at revision " + std::to_string(planet.revision) + ": " + *silent;
  d.process.stop();
  return std::nullopt;
}

std::vector<std::string> reporting_drops() { return {"/usr/bin/env", std::string(kDropReportVariable) + "=1"}; }

DropReport last_drop_report(const std::string& daemon_stderr) {
  const std::string mark = std::string(kProgramPrefix) + "dropped:";
  DropReport report;
  // Only the last drop line counts: rfind finds its mark, and the line runs to the next newline or
  // to the end of the text.
  const size_t at = daemon_stderr.rfind(mark);
  if (at == std::string::npos) return report;
  const size_t end = daemon_stderr.find('\n', at);
  std::istringstream line(
      daemon_stderr.substr(at + mark.size(), end == std::string::npos ? end : end - at - mark.size()));
  // " name reason n, reason n; name reason n": words, with ',' and ';' ending a count.
  std::string name, word;
  // The first word is a name, and then come reason and count pairs; a count ending in ';' closes
  // the name. " n1 share 3, queue-full 1; relay share 2" gives n1 {share 3, queue-full 1} and
  // relay {share 2}. An unparsable count stops parsing and keeps what was gathered.
  for (int i = 0; i < 10'000 && line >> word; ++i) {
    if (name.empty()) {
      name = word;
      continue;
    }
    std::string count;
    if (!(line >> count) || count.empty()) break;
    const char last = count.back();
    if (last == ',' || last == ';') count.pop_back();
    uint64_t n = 0;
    if (std::from_chars(count.data(), count.data() + count.size(), n).ec != std::errc{}) break;
    report[name][word] = n;
    if (last == ';') name.clear();
  }
  return report;
}

std::optional<DaemonPair> start_peered_daemons(Planet& a, Planet& b, const std::string& output_dir, std::string* why) {
  auto da = start_daemon(a, output_dir, why);
  if (!da) return std::nullopt;
  // If b's daemon fails to start, da is destroyed on return, and its Process destructor kills a's
  // daemon.
  auto db = start_daemon(b, output_dir, why);
  if (!db) return std::nullopt;
  // Each learns the other's bound port from its ready file.
  a.add_peer(b, db->ready.listen);
  b.add_peer(a, da->ready.listen);
  // Both configurations are written before either is waited on, so both daemons reload at the same
  // time.
  for (Planet* p : {&a, &b}) {
    ++p->revision;
    p->write();
  }
  for (Planet* p : {&a, &b}) {
    if (!p->wait_ready(p->revision)) {
      if (why) *why = "a daemon did not take its peer in; a: " + da->process.report() + "\nb: " + db->process.report();
      return std::nullopt;
    }
  }
  return DaemonPair{std::move(*da), std::move(*db)};
}

// Byte 0 puts version 6 in the top four bits. Bytes 4 and 5 hold the low 16 bits of the payload
// length, big-endian, so 300 bytes gives 0x01 and 0x2C.
std::vector<uint8_t> packet(const common::Uuid& from, const common::Uuid& to, std::string_view payload) {
  std::vector<uint8_t> p(kIpv6HeaderSize);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload.size() >> 8);
  p[5] = static_cast<uint8_t>(payload.size());
  p[6] = 17;
  p[7] = 64;
  // Source and destination addresses are derived from the given identifiers by zuzi_address.
  const Address s = zuzi_address(from), d = zuzi_address(to);
  std::copy(s.begin(), s.end(), p.begin() + kIpv6SourceOffset);
  std::copy(d.begin(), d.end(), p.begin() + kIpv6DestinationOffset);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

std::vector<uint8_t> frame(const common::Uuid& from, const common::Uuid& to, std::string_view payload) {
  // The frame wraps this same packet; encode_frame also takes the two identifiers for the MAC
  // addresses.
  return encode_frame(packet(from, to, payload), from, to);
}

std::optional<std::vector<uint8_t>> deliver(FakeVmHost& from, FakeVmHost& to, const Moon& src, const Moon& dst,
                                            const std::string& text, std::chrono::milliseconds limit) {
  // The frame is built once, so every resend is byte-identical and the receiver can recognise it
  // by equality.
  const auto sent = frame(src.lease.session_id, dst.lease.session_id, text);
  bool seen = false;
  vt::wait_until(
      [&] {
        // A send failure ends the wait at once with seen still false, so deliver returns nullopt
        // without waiting out the limit.
        if (!from.send_frame(sent)) return true;
        // Whatever is already queued for `to` is read before sending again.
        const auto until = Clock::now() + 250ms;
        // Each try reads for at most 250 ms and at most 4096 frames, stopping at the first timeout
        // or close; other frames read meanwhile are discarded.
        for (int i = 0; i < 4096 && !seen; ++i) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
          if (left <= 0ms) break;
          auto r = to.read_frame(left);
          if (!r) break;
          seen = *r == sent;
        }
        return seen;
      },
      limit);
  if (!seen) return std::nullopt;
  return sent;
}

// Copies of the delivered frame are skipped up to 4096 times; a timeout or close is returned as it
// is.
std::expected<std::vector<uint8_t>, ReadEnd> next_other_than(FakeVmHost& to, const std::vector<uint8_t>& delivered,
                                                             std::chrono::milliseconds limit) {
  auto next = to.read_frame(limit);
  // Bounded: deliver() sends one copy per try of 250 ms.
  for (int i = 0; i < 4096 && next && *next == delivered; ++i) next = to.read_frame(limit);
  return next;
}

}  // namespace verdanook::network::daemon::harness
