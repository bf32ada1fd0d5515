// The daemon's configuration file, its private key file, keygen, the lock
// file and the ready file.
//
// An outside controller writes the configuration file (nothing here writes
// it); the daemon re-reads it on every tick and tells the controller which
// configuration is in force by rewriting the ready file beside it:
//
//   network.json        the configuration (mode xx00, at most 1 MiB)
//   network.lock        flock'ed for the daemon's life; holds no data
//   network.ready.json  {"executable","listen","pid","publicKey","revision"}
//
// Only permission bits are checked, never the owner: the configuration, the
// key file and the socket directories must have no group or other bits.
//
// Every failure is a common::IoError whose message() is one of three kinds:
// "invalid constellation configuration", "invalid constellation routing
// configuration" (the routing table refused the moons), or the system's text
// for a file that cannot be examined or read. The lock adds its own
// "lock acquisition failed because the operation would block".
//
// Files named from outside are examined without following a final symbolic
// link, then opened non-blocking without following links and checked again
// on the open descriptor, so a FIFO or link swapped in between is refused
// rather than waited on.
//
// Thread-safe: nothing is kept between calls (the lock is an object).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "network/daemon/socket_address.h"
#include "network/lease.h"
#include "network/policy.h"

namespace verdanook::network::daemon::config {

using common::IoError;
using Key = std::array<uint8_t, 32>;

// Limits of one configuration.
inline constexpr uint64_t kMaxConfigBytes = 1'048'576;
inline constexpr size_t kMaxPeers = 128;
inline constexpr size_t kMaxLinks = 256;
inline constexpr size_t kMaxMoons = 4096;

inline constexpr std::string_view kInvalidConfiguration = "invalid constellation configuration";
inline constexpr std::string_view kLockWouldBlock = "lock acquisition failed because the operation would block";

// A remote planet as configured.
struct Peer {
  common::Uuid id;
  std::string public_key;  // standard base64 of its X25519 public key
  SocketAddress endpoint;

  bool operator==(const Peer&) const = default;
};

// A local moon: its link socket and the lease it runs under.
struct Link {
  std::string socket;  // absolute; its file name is lease.socket_name()
  ZuziLease lease;

  bool operator==(const Link&) const = default;
};

struct Config {
  uint64_t revision = 0;  // echoed in the ready file, not interpreted
  common::Uuid planet_id;
  std::string key_file;  // relative paths are taken from the working directory
  SocketAddress listen;
  std::vector<Peer> peers;
  std::vector<ZuziRoute> moons;
  std::vector<Link> links;
  std::optional<std::string> relay_socket;

  bool operator==(const Config&) const = default;
};

// A configuration as read: the file's bytes (compared on every tick to see
// whether anything changed) and what they say.
struct Loaded {
  std::string bytes;
  Config config;
};

// The error whose message is "invalid constellation configuration".
IoError invalid();

// Reads and checks the configuration file at `path`, in this order, the first
// failure winning: the file itself (regular, not a link, at most 1 MiB, mode
// xx00), the JSON (an object, or an array of 7 or 8 values in declared order;
// strict keys), the limits, the routing table, the peers, the links, the
// relay socket, and last the key file (read, then forgotten).
std::expected<Loaded, IoError> load(const std::string& path);

// load in two halves, for the tick: the file's bytes (load's first step),
// then what they say (every later step).
std::expected<std::string, IoError> read_file(const std::string& path);
std::expected<Config, IoError> load_bytes(std::string_view bytes);

// The steps of load that look at the file system rather than at the bytes,
// in load's order: each link's directory, the relay socket's directory, the
// private key file. For bytes load already accepted as `config`: what they
// say cannot have changed, what is on disk can (a removed key file, a
// directory's mode). A directory shared by several links is examined once.
std::expected<void, IoError> recheck(const Config& config);

// The configuration's JSON alone, with every check that needs no file:
// steps 4 to 9 of load except examining the link and relay directories.
// For the fuzz target and tests; load is what the daemon calls.
std::expected<Config, IoError> parse(std::string_view bytes);

// 32 key bytes from strict standard base64 (padding required and canonical,
// no stray bits), or "invalid constellation configuration".
std::expected<Key, IoError> public_key(std::string_view base64);

// The 32 raw bytes of the private key file at `path`: a regular file (not a
// link) of exactly 32 bytes with mode xx00. The caller wipes the result.
std::expected<Key, IoError> private_key(const std::string& path);

// Standard base64 with padding of the X25519 public key of `private_key`.
std::string public_key_text(const Key& private_key);

// `keygen <file>`: creates the key file (32 random bytes, mode 0600, synced
// with its directory) only when nothing can be looked up at `path`, never
// changing an existing file; then checks it as private_key does and writes
// the base64 public key and a newline to `out_fd`.
std::expected<void, IoError> keygen(const std::string& path, int out_fd);

// The path with its file name's extension replaced by `extension` (appended
// when the name has none): network.json -> network.lock.
std::string with_extension(std::string_view path, std::string_view extension);
inline std::string lock_path(std::string_view config_path) { return with_extension(config_path, "lock"); }
inline std::string ready_path(std::string_view config_path) { return with_extension(config_path, "ready.json"); }

// True when two paths name the same file component by component: repeated
// separators, a trailing separator and interior "." do not count; ".." does.
bool same_path(std::string_view a, std::string_view b);

// The exclusive lock beside the configuration, held until the object (and
// with it the descriptor) is gone. Taken without waiting: a lock held
// elsewhere gives "lock acquisition failed because the operation would
// block". The lock file is created with mode 0600 when missing, and never
// truncated or removed.
class Lock {
 public:
  static std::expected<Lock, IoError> acquire(std::string_view config_path);

 private:
  explicit Lock(common::UniqueFd fd) : fd_(std::move(fd)) {}
  common::UniqueFd fd_;
};

// Writes the ready file beside the configuration by durable replace (a
// ".tmpXXXXXX" file in the same directory, synced, renamed over, directory
// synced): compact JSON, keys in byte order, no trailing newline. `listen`
// is the address the UDP socket is bound to; `public_key` the base64 public
// key of the private key the configuration was applied with. On failure the
// temporary file is removed and a previous ready file stays as it was. A
// crash between creating and renaming it leaves a ".tmpXXXXXX" file beside
// the configuration; nothing removes such files later, since a name of
// that form may belong to someone else.
std::expected<void, IoError> ready(std::string_view config_path, const Config& config, const SocketAddress& listen,
                                   std::string_view public_key);
// The same, with the public key of the configuration's keyFile read now.
std::expected<void, IoError> ready(std::string_view config_path, const Config& config, const SocketAddress& listen);

}  // namespace verdanook::network::daemon::config
