/*
 * Loads the daemon's JSON configuration, checks it, and writes the files that sit beside it.
 * read_file accepts only a private regular file within size bounds, and check then parses it and
 * enforces the rules that span fields: count limits, a buildable routing table, distinct peers and
 * keys, link sockets that match their leases, and a distinct relay socket. load and load_bytes
 * also look at socket directories and the key file, while parse skips the file system and recheck
 * repeats only the file-system checks for a config already loaded. keygen makes the private key
 * once and prints its public key, Lock holds an exclusive flock, and ready publishes a JSON ready
 * file by writing a temporary file and renaming it.
 */
#include "network/daemon/config.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "common/fd_io.h"
#include "common/file_read.h"
#include "common/fs_sys.h"
#include "common/json_parse.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/path_components.h"
#include "common/random.h"
#include "network/records.h"
#include "network/wireguard/wireguard_peer.h"

namespace verdanook::network::daemon::config {
namespace json = common::json;
namespace {

using common::UniqueFd;

template <class T>
using Result = std::expected<T, IoError>;

// Every rule violation maps to the same invalid() error, so a caller cannot tell which rule
// failed.
std::unexpected<IoError> fail_invalid() { return std::unexpected(invalid()); }

// lstat: the system's error when nothing can be examined.
Result<struct stat> examine(const std::string& path) {
  // c_str() would stop at an embedded NUL and examine a different, shorter path, so such paths are
  // refused with EINVAL first.
  if (common::has_nul(path)) return common::os_failure(EINVAL);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return common::last_os_failure();
  return st;
}

// 077 masks the group and other bits: 0600 or 0700 passes, while 0640 or 0604 fails.
bool private_mode(const struct stat& st) { return (st.st_mode & 077) == 0; }

// What a file named from outside must be to be read: regular, private and
// within its size bounds.
struct FileRule {
  // Both bounds are inclusive; FileRule{32, 32} accepts only a file of exactly 32 bytes.
  uint64_t min_size;
  uint64_t max_size;
  bool fits(const struct stat& st) const {
    return S_ISREG(st.st_mode) && private_mode(st) && static_cast<uint64_t>(st.st_size) >= min_size &&
           static_cast<uint64_t>(st.st_size) <= max_size;
  }
};

// Examines `path` without following a final link, then opens it the same
// way without blocking and checks the descriptor again: a FIFO or link put
// there in between is refused, never waited on.
Result<std::string> read_checked(const std::string& path, FileRule rule) {
  // lstat reports a final symlink as a link, so fits() refuses it before anything is opened.
  auto st = examine(path);
  if (!st) return std::unexpected(std::move(st.error()));
  if (!rule.fits(*st)) return fail_invalid();
  UniqueFd fd;
  // open is retried only when a signal interrupted it; any other failure falls through to the
  // checks below.
  do {
    // O_NONBLOCK keeps a FIFO swapped in after the lstat from blocking the open, and O_NOFOLLOW
    // refuses a final symlink.
    fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) {
    // ELOOP is how O_NOFOLLOW reports a final link, so it counts as a bad configuration, not as a
    // system error.
    if (errno == ELOOP) return fail_invalid();
    return common::last_os_failure();
  }
  struct stat opened{};
  // fstat checks the object actually opened, which closes the gap between the lstat and the open.
  if (::fstat(fd.get(), &opened) != 0) return common::last_os_failure();
  if (!rule.fits(opened)) return fail_invalid();
  // The read is capped at max_size, so a file that grows meanwhile cannot make it read without
  // bound.
  auto bytes = common::read_at_most(fd.get(), rule.max_size);
  if (!bytes) {
    if (bytes.error().code == 0) return fail_invalid();  // grew past the limit while read
    return std::unexpected(std::move(bytes.error()));
  }
  // The minimum is checked again on the bytes actually read, because the file may have shrunk
  // after fstat.
  if (bytes->size() < rule.min_size) return fail_invalid();
  return bytes;
}

// A directory that holds sockets: examined without following a final link,
// it must be a directory without group or other permissions.
Result<void> check_socket_directory(std::string_view socket) {
  auto parent = common::parent_path(socket);
  // A socket path with no directory part, or one whose parent_path is empty, is refused here
  // rather than taken to mean the working directory.
  if (!parent || parent->empty()) return fail_invalid();
  auto st = examine(*parent);
  if (!st) return std::unexpected(std::move(st.error()));
  // The lstat result means a symlink pointing at a directory fails S_ISDIR and is refused.
  if (!S_ISDIR(st->st_mode) || !private_mode(*st)) return fail_invalid();
  return {};
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// ---- JSON ----

template <class T>
std::optional<T> ok(json::Result<T> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

json::Result<SocketAddress> read_socket_address(const json::Value& v) {
  auto text = json::read_string(v);
  if (!text) return json::fail(text);
  auto address = SocketAddress::parse(*text);
  // Text that is not a valid address is reported against the JSON value, not as a string error.
  if (!address) return std::unexpected(json::invalid_value(v, "a socket address"));
  return *address;
}

json::Result<Peer> read_peer(const json::Value& v) {
  // The public key stays as text here; check decodes it and compares it with the others.
  auto record = read_strict_record(v, "struct Peer", {"id", "publicKey", "endpoint"});
  if (!record) return json::fail(record);
  auto id = json::read_field(*record, "id", json::read_uuid);
  if (!id) return json::fail(id);
  auto key = json::read_field(*record, "publicKey", json::read_string);
  if (!key) return json::fail(key);
  auto endpoint = json::read_field(*record, "endpoint", read_socket_address);
  if (!endpoint) return json::fail(endpoint);
  return Peer{*id, std::move(*key), *endpoint};
}

json::Result<Link> read_link(const json::Value& v) {
  auto record = read_strict_record(v, "struct Link", {"socket", "lease"});
  if (!record) return json::fail(record);
  auto socket = json::read_field(*record, "socket", json::read_string);
  if (!socket) return json::fail(socket);
  auto lease = json::read_field(*record, "lease", read_lease);
  if (!lease) return json::fail(lease);
  return Link{std::move(*socket), *lease};
}

json::Result<Config> read_config(const json::Value& v) {
  // The array form may leave out the optional trailing relaySocket.
  const bool short_array = v.type() == json::Type::Array && v.items().size() == 7;
  auto record =
      short_array
          ? read_strict_record(v, "struct Config",
                               {"revision", "planetId", "keyFile", "listen", "peers", "moons", "links"})
          : read_strict_record(v, "struct Config",
                               {"revision", "planetId", "keyFile", "listen", "peers", "moons", "links", "relaySocket"});
  if (!record) return json::fail(record);
  Config config;
  auto revision = json::read_field(*record, "revision", json::read_u64);
  if (!revision) return json::fail(revision);
  config.revision = *revision;
  auto planet = json::read_field(*record, "planetId", json::read_uuid);
  if (!planet) return json::fail(planet);
  config.planet_id = *planet;
  auto key_file = json::read_field(*record, "keyFile", json::read_string);
  if (!key_file) return json::fail(key_file);
  config.key_file = std::move(*key_file);
  auto listen = json::read_field(*record, "listen", read_socket_address);
  if (!listen) return json::fail(listen);
  config.listen = *listen;
  auto peers =
      json::read_field(*record, "peers", [](const json::Value& p) { return json::read_sequence<Peer>(p, read_peer); });
  if (!peers) return json::fail(peers);
  config.peers = std::move(*peers);
  auto moons = json::read_field(*record, "moons",
                                [](const json::Value& m) { return json::read_sequence<ZuziRoute>(m, read_route); });
  if (!moons) return json::fail(moons);
  config.moons = std::move(*moons);
  auto links =
      json::read_field(*record, "links", [](const json::Value& l) { return json::read_sequence<Link>(l, read_link); });
  if (!links) return json::fail(links);
  config.links = std::move(*links);
  // A missing or null relaySocket leaves relay_socket empty; any other value must be a string.
  if (const json::Value* relay = record->optional("relaySocket");
      relay != nullptr && relay->type() != json::Type::Null) {
    auto path = json::read_string(*relay);
    if (!path) return json::fail(path);
    config.relay_socket = std::move(*path);
  }
  return config;
}

// Steps 4 to 9 of load; the directories are examined only when `examine_dirs`.
Result<Config> check(std::string_view bytes, bool examine_dirs) {
  // JSON syntax errors and shape errors both collapse into the single invalid() error.
  auto doc = json::parse(bytes);
  if (!doc) return fail_invalid();
  auto read = read_config(*doc);
  if (!read) return fail_invalid();
  Config config = std::move(*read);

  if (config.peers.size() > kMaxPeers || config.links.size() > kMaxLinks || config.moons.size() > kMaxMoons) {
    return fail_invalid();
  }

  // The table is built only to validate the moons against the planet and is then dropped; its own
  // message becomes the error.
  if (auto table = RoutingTable::create(config.planet_id, config.moons); !table) {
    return std::unexpected(IoError::own(table.error().message()));
  }

  // A default-constructed Uuid stands for "no id"; peers, and below the lease ids, may not use it.
  const common::Uuid nil{};
  std::vector<Key> keys;
  keys.reserve(config.peers.size());
  // Each peer is compared with every earlier one. Its id must differ from the nil id, the planet
  // id and any earlier id, and its decoded key must be new.
  for (size_t i = 0; i < config.peers.size(); ++i) {
    const Peer& peer = config.peers[i];
    if (peer.id == nil || peer.id == config.planet_id) return fail_invalid();
    for (size_t j = 0; j < i; ++j) {
      if (config.peers[j].id == peer.id) return fail_invalid();
    }
    // Keys are compared after decoding, so the rule is about the 32-byte values and not about
    // their text.
    auto key = public_key(peer.public_key);
    if (!key) return std::unexpected(std::move(key.error()));
    for (const Key& earlier : keys) {
      if (earlier == *key) return fail_invalid();
    }
    keys.push_back(*key);
  }

  // Each link needs an absolute socket path whose last component equals the lease's socket name,
  // and no two links may name the same path.
  for (size_t i = 0; i < config.links.size(); ++i) {
    const Link& link = config.links[i];
    if (!is_absolute(link.socket)) return fail_invalid();
    auto name = common::file_name(link.socket);
    if (!name || *name != link.lease.socket_name()) return fail_invalid();
    for (size_t j = 0; j < i; ++j) {
      // Paths are compared by their components, not as raw text; see same_path.
      if (same_path(config.links[j].socket, link.socket)) return fail_invalid();
    }
    if (link.lease.session_id == nil || link.lease.generation == nil || link.lease.lease_epoch == 0) {
      return fail_invalid();
    }
    // load checks that the parent directory is real and private, while parse only requires that a
    // parent can be named.
    if (examine_dirs) {
      if (auto dir = check_socket_directory(link.socket); !dir) return std::unexpected(std::move(dir.error()));
    } else if (!common::parent_path(link.socket)) {
      return fail_invalid();
    }
  }

  // The relay socket follows the link rules and may not coincide with any link socket.
  if (config.relay_socket) {
    const std::string& relay = *config.relay_socket;
    if (!is_absolute(relay)) return fail_invalid();
    for (const Link& link : config.links) {
      if (same_path(link.socket, relay)) return fail_invalid();
    }
    if (examine_dirs) {
      if (auto dir = check_socket_directory(relay); !dir) return std::unexpected(std::move(dir.error()));
    } else if (!common::parent_path(relay)) {
      return fail_invalid();
    }
  }
  return config;
}

// The private key file as load checks it: read, then forgotten.
Result<void> check_key_file(const std::string& path) {
  // The key is read through private_key, so the file must be a private regular file of exactly 32
  // bytes; the copy is wiped at once.
  auto key = private_key(path);
  if (!key) return std::unexpected(std::move(key.error()));
  sodium_memzero(key->data(), key->size());
  return {};
}

// The running program's path as the system reports it.
Result<std::string> executable_path() {
  // readlink neither NUL-terminates nor reports truncation, so a result that fills the buffer is
  // treated as possibly cut off. The buffer grows from 256 to 1024 to 4096 bytes, and so on, for 8
  // tries before giving up with ENAMETOOLONG.
  std::string buffer(256, '\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return common::last_os_failure();
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 4);
  }
  return common::os_failure(ENAMETOOLONG);
}

// The directory a path's file lives in: "" parent means the working directory.
std::string directory_of(std::string_view path) {
  // Both an empty parent and a path with no nameable parent fall back to ".".
  auto parent = common::parent_path(path);
  if (!parent || parent->empty()) return ".";
  return *parent;
}

}  // namespace

IoError invalid() { return IoError::own(std::string(kInvalidConfiguration)); }

// The raw bytes are returned with the parsed Config, so the caller keeps exactly what was checked.
std::expected<Loaded, IoError> load(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto config = load_bytes(*bytes);
  if (!config) return std::unexpected(std::move(config.error()));
  return Loaded{std::move(*bytes), std::move(*config)};
}

std::expected<std::string, IoError> read_file(const std::string& path) {
  return read_checked(path, FileRule{0, kMaxConfigBytes});
}

std::expected<Config, IoError> load_bytes(std::string_view bytes) {
  auto config = check(bytes, /*examine_dirs=*/true);
  if (!config) return std::unexpected(std::move(config.error()));
  // The key file is checked only after the whole document has passed, so its errors come last.
  if (auto key = check_key_file(config->key_file); !key) return std::unexpected(std::move(key.error()));
  return config;
}

// Skips a parent directory already examined under the same text, so "/run/a" and "/run/a/" are
// examined separately. The relay directory is always examined again.
std::expected<void, IoError> recheck(const Config& config) {
  std::set<std::string> examined;  // parent directories, as written
  for (const Link& link : config.links) {
    auto parent = common::parent_path(link.socket);
    if (parent && examined.contains(*parent)) continue;
    if (auto dir = check_socket_directory(link.socket); !dir) return std::unexpected(std::move(dir.error()));
    if (parent) examined.insert(std::move(*parent));
  }
  if (config.relay_socket) {
    if (auto dir = check_socket_directory(*config.relay_socket); !dir) return std::unexpected(std::move(dir.error()));
  }
  return check_key_file(config.key_file);
}

// Makes no file-system calls: directories and the key file are not examined.
std::expected<Config, IoError> parse(std::string_view bytes) { return check(bytes, /*examine_dirs=*/false); }

std::expected<Key, IoError> public_key(std::string_view base64) {
  Key key{};
  size_t length = 0;
  // Without an ignore set or an end pointer, libsodium refuses whitespace,
  // missing or extra padding, non-zero stray bits and trailing text.
  if (sodium_base642bin(key.data(), key.size(), base64.data(), base64.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != key.size()) {
    return fail_invalid();
  }
  return key;
}

std::expected<Key, IoError> private_key(const std::string& path) {
  // The read buffer is wiped after the copy, so the key bytes stay only in the returned Key.
  auto bytes = read_checked(path, FileRule{32, 32});
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  Key key{};
  std::memcpy(key.data(), bytes->data(), key.size());
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

std::string public_key_text(const Key& private_key) {
  const WireGuardPeer::Key pub = WireGuardPeer::public_key(private_key);
  std::string text(sodium_base64_ENCODED_LEN(pub.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), pub.data(), pub.size(), sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_ENCODED_LEN counts the terminating NUL, which the string must not keep.
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

std::expected<void, IoError> keygen(const std::string& path, int out_fd) {
  struct stat st{};
  if (common::has_nul(path)) return common::os_failure(EINVAL);
  // When stat finds a file at the path it is reused, not replaced, so repeated runs print the same
  // public key.
  if (::stat(path.c_str(), &st) != 0) {
    Key fresh{};
    {
      // Reads until the key is full; a zero-byte read from /dev/urandom is reported as EIO instead
      // of looping.
      UniqueFd source(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
      if (!source) return common::last_os_failure();
      size_t got = 0;
      while (got < fresh.size()) {
        auto n = common::read_some(source.get(), reinterpret_cast<char*>(fresh.data()) + got, fresh.size() - got);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) return common::os_failure(EIO);
        got += *n;
      }
    }
    // O_EXCL refuses a file that appeared after the stat, and mode 0600 is what private_mode
    // demands when the key is read back.
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file) {
      sodium_memzero(fresh.data(), fresh.size());
      return common::last_os_failure();
    }
    auto written =
        common::write_all(file.get(), std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()));
    // The stack copy is wiped before the write result is checked, so the error path leaves no key
    // behind either.
    sodium_memzero(fresh.data(), fresh.size());
    if (!written) return written;
    if (int e = common::full_sync(file.get()); e != 0) return common::os_failure(e);
    if (::close(file.release()) != 0 && errno != EINTR) return common::last_os_failure();
    // Without this a crash could lose the new file, and the next keygen
    // would give the planet another identity.
    if (int e = common::sync_directory(directory_of(path)); e != 0) return common::os_failure(e);
  }
  // A new key and an existing one are both read back through private_key, so the same file rules
  // apply to each.
  auto key = private_key(path);
  if (!key) return std::unexpected(std::move(key.error()));
  std::string line = public_key_text(*key);
  sodium_memzero(key->data(), key->size());
  line += '\n';
  return common::write_all(out_fd, line);
}

// Replaces the extension of the last name. For example, "/etc/vd/conf.json" with "lock" gives
// "/etc/vd/conf.lock", "a/b/." trims to "a/b" and gives "a/b.lock", "x.tar.gz" gives "x.tar.lock",
// and "/" comes back unchanged.
std::string with_extension(std::string_view path, std::string_view extension) {
  // The file name is the last component; trailing separators and "." do not count.
  std::string_view trimmed = path;
  for (;;) {
    if (trimmed.size() > 1 && trimmed.back() == '/') {
      trimmed.remove_suffix(1);
    } else if (trimmed.size() > 2 && trimmed.ends_with("/.")) {
      trimmed.remove_suffix(1);
    } else {
      break;
    }
  }
  const size_t slash = trimmed.rfind('/');
  const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = trimmed.substr(name_start);
  if (name.empty() || name == "." || name == "..") return std::string(path);
  // A leading dot starts a hidden name, not an extension.
  size_t stem_length = name.size();
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) stem_length = dot;
  std::string out(trimmed.substr(0, name_start + stem_length));
  out += '.';
  out += extension;
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  return common::path_components(a) == common::path_components(b);
}

// LOCK_NB makes a second holder fail at once with kLockWouldBlock instead of waiting. The lock
// lasts as long as the Lock owns the descriptor.
std::expected<Lock, IoError> Lock::acquire(std::string_view config_path) {
  const std::string path = lock_path(config_path);
  if (common::has_nul(path)) return common::os_failure(EINVAL);
  UniqueFd fd;
  do {
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  } while (!fd && errno == EINTR);
  if (!fd) return common::last_os_failure();
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(IoError::own(std::string(kLockWouldBlock)));
    return common::last_os_failure();
  }
  return Lock(std::move(fd));
}

std::expected<void, IoError> ready(std::string_view config_path, const Config& config, const SocketAddress& listen,
                                   std::string_view public_key) {
  auto parent = common::parent_path(config_path);
  if (!parent) return fail_invalid();
  const std::string directory = parent->empty() ? std::string(".") : *parent;
  const std::string target = ready_path(config_path);
  auto target_name = common::file_name(target);
  if (!target_name) return fail_invalid();

  // The temporary file is made in the target's own directory, so renameat stays within one
  // directory and readers see either the old file or the complete new one.
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return common::last_os_failure();
  std::string temp_name;
  UniqueFd file;
  // A clash with a name someone else holds is retried a few times.
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    // Names are ".tmp" plus six random alphanumerics; an EEXIST or EINTR result gets a new name,
    // for up to 16 tries.
    temp_name = ".tmp" + common::random_alnum(6);
    file.reset(::openat(dir.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file && errno != EEXIST && errno != EINTR) return common::last_os_failure();
  }
  if (!file) return common::os_failure(EEXIST);

  // Every step that can fail sits in one lambda, so a failure at any point reaches the single
  // clean-up below.
  auto written = [&]() -> Result<void> {
    auto executable = executable_path();
    if (!executable) return std::unexpected(std::move(executable.error()));
    std::string content;
    json::Writer w(content);
    // The keys are written in alphabetical order, and the revision is the one from the loaded
    // config.
    w.begin_object()
        .key("executable")
        .string(*executable)
        .key("listen")
        .string(listen.to_string())
        .key("pid")
        .unsigned_integer(static_cast<uint64_t>(::getpid()))
        .key("publicKey")
        .string(public_key)
        .key("revision")
        .unsigned_integer(config.revision)
        .end_object();
    if (auto done = w.finish(); !done) return std::unexpected(IoError::own(done.error().message()));
    if (auto r = common::write_all(file.get(), content); !r) return r;
    if (int e = common::full_sync(file.get()); e != 0) return common::os_failure(e);
    if (::close(file.release()) != 0 && errno != EINTR) return common::last_os_failure();
    // renameat replaces an existing ready file in a single step.
    if (::renameat(dir.get(), temp_name.c_str(), dir.get(), std::string(*target_name).c_str()) != 0) {
      return common::last_os_failure();
    }
    return {};
  }();
  if (!written) {
    // Closes the descriptor if it is still open before the temporary name is removed.
    file.reset();
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
    return written;
  }
  // Syncing the directory makes the rename itself durable, not just the file contents.
  if (int e = common::full_sync(dir.get()); e != 0) return common::os_failure(e);
  return {};
}

// Derives the public key text from the configured key file, wipes the private key, then writes the
// ready file with that text.
std::expected<void, IoError> ready(std::string_view config_path, const Config& config, const SocketAddress& listen) {
  auto key = private_key(config.key_file);
  if (!key) return std::unexpected(std::move(key.error()));
  const std::string text = public_key_text(*key);
  sodium_memzero(key->data(), key->size());
  return ready(config_path, config, listen, text);
}

}  // namespace verdanook::network::daemon::config
