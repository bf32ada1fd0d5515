/*
 * Tests the configuration module against real files in private temporary directories. ConfigFiles
 * builds one valid configuration (a key file, a link directory, a local and a remote moon, one
 * peer) as an ordered list of raw JSON fields. Each case changes one field or one file and
 * compares what load returns with an expected message: "ok", the invalid-configuration text, the
 * routing text, or the system's text for an errno. Later groups cover recheck after changes on
 * disk, the key helpers and keygen, the lock, the ready file and socket address text. The last
 * test runs the disabled probe tests under strace to check the order of syncs and renames.
 */
#include "network/daemon/config.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_parse.h"
#include "common/os_error.h"
#include "tests/support/syscall_trace.h"
#include "tests/support/testing.h"

namespace verdanook::network::daemon::config {
namespace {

using testing::TempDir;

const std::string kPlanet = "11111111-1111-4111-8111-111111111111";
const std::string kRemote = "22222222-2222-4222-8222-222222222222";
// The nil UUID, used where planets, peers and leases must be refused.
const std::string kNil = "00000000-0000-0000-0000-000000000000";
const std::string kGeneration = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string kLocalMoon = "44444444-4444-4444-8444-444444444444";
const std::string kRemoteMoon = "55555555-5555-4555-8555-555555555555";
// Both expected messages are std::string, so EXPECT_EQ compares them as text with whatever
// message() returns.
const std::string kInvalid(kInvalidConfiguration);
const std::string kInvalidRouting = "invalid constellation routing configuration";

// Wraps text in JSON quotes without escaping, so only paths and values free of quotes and
// backslashes may pass through it.
std::string js(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string base64(const Key& key) {
  // sodium_base64_ENCODED_LEN counts the terminating NUL, so 32 bytes give 45 here; the pop_back
  // below leaves the 44 characters.
  std::string text(sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

Key key_of(uint8_t seed) {
  Key key{};
  // The byte wraps modulo 256. key_of(1) starts 1, 8, 15, and key_of(2) starts 2, 9, 16, so
  // different seeds below 256 differ at byte 0 and give different keys.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i * 7);
  return key;
}

std::string lease_json(const std::string& session, uint64_t epoch = 3, const std::string& generation = kGeneration) {
  return "{\"sessionId\":" + js(session) + ",\"leaseEpoch\":" + std::to_string(epoch) +
         ",\"generation\":" + js(generation) + "}";
}

std::string socket_name(const std::string& session, uint64_t epoch = 3) {
  // Builds the socket file name load expects for this lease, always with kGeneration, so a link
  // built by link_json names its socket after its own lease.
  return ZuziLease{*common::Uuid::parse(session), epoch, *common::Uuid::parse(kGeneration)}.socket_name();
}

std::string route_json(const std::string& session, const std::string& owner) {
  // Every route shares epoch 3 and uses kGeneration both as generation and as group; tests vary
  // only the session and the owner.
  return "{\"sessionId\":" + js(session) + ",\"ownerId\":" + js(owner) +
         ",\"leaseEpoch\":3,\"generation\":" + js(kGeneration) + ",\"group\":" + js(kGeneration) + ",\"active\":true}";
}

std::string peer_json(const std::string& id, const std::string& key, const std::string& endpoint = "127.0.0.1:51820") {
  return "{\"id\":" + js(id) + ",\"publicKey\":" + js(key) + ",\"endpoint\":" + js(endpoint) + "}";
}

// A valid configuration in a private directory: a key file, a link
// directory, one local and one remote moon, one peer. Tests change one field
// (as raw JSON) or one file and look at what load says.
class ConfigFiles {
 public:
  // The chmod calls set modes exactly, whatever the umask left. Socket directories must have no
  // group or other bits, and the temporary directory itself holds relay.sock in some tests.
  ConfigFiles() {
    ::chmod(dir_.path().c_str(), 0700);
    testing::make_dirs(dir_ / "links", 0700);
    ::chmod((dir_ / "links").c_str(), 0700);
    write_key(dir_ / "key", key_of(1));
    // The fields are in the declared order of the array form, so array_text gives the 7-value
    // form, and a relaySocket added later by set becomes the eighth value.
    fields_ = {
        {"revision", "7"},
        {"planetId", js(kPlanet)},
        {"keyFile", js(dir_ / "key")},
        {"listen", js("127.0.0.1:0")},
        {"peers", "[" + peer_json(kRemote, base64(key_of(2))) + "]"},
        {"moons", "[" + route_json(kLocalMoon, kPlanet) + "," + route_json(kRemoteMoon, kRemote) + "]"},
        {"links", "[" + link_json(kLocalMoon) + "]"},
    };
  }

  // chmod after writing sets the mode exactly, even when the umask or an earlier file left it
  // different.
  static void write_key(const std::string& path, const Key& key, mode_t mode = 0600) {
    testing::write_file(path, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), mode);
    ::chmod(path.c_str(), mode);
  }

  // The socket lies in links() and is named after the same session and epoch as its lease, which
  // is the shape load accepts.
  std::string link_json(const std::string& session, uint64_t epoch = 3) const {
    return "{\"socket\":" + js(links() + "/" + socket_name(session, epoch)) +
           ",\"lease\":" + lease_json(session, epoch) + "}";
  }

  // An existing key keeps its place, so the array form stays in order; a new key is appended at
  // the end.
  void set(const std::string& key, std::string value) {
    for (auto& [k, v] : fields_) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    fields_.emplace_back(key, std::move(value));
  }
  void erase(const std::string& key) {
    std::erase_if(fields_, [&](const auto& f) { return f.first == key; });
  }

  std::string object_text() const {
    std::string out = "{";
    // The comma goes before every field but the first: after "{" alone the string has size 1.
    for (const auto& [k, v] : fields_) out += (out.size() > 1 ? "," : "") + js(k) + ":" + v;
    return out + "}";
  }
  std::string array_text() const {
    std::string out = "[";
    // The same fields without their keys, giving the positional array form.
    for (const auto& [k, v] : fields_) out += (out.size() > 1 ? "," : "") + v;
    return out + "]";
  }

  // Every write replaces network.json in the same directory, so loads within one test see only the
  // latest text.
  std::string write(const std::string& text, mode_t mode = 0600) const {
    testing::write_file(path(), text, mode);
    ::chmod(path().c_str(), mode);
    return path();
  }
  std::string write() const { return write(object_text()); }

  // Writes the text with mode 0600 and loads it, so only the text differs from the valid file.
  std::expected<Loaded, IoError> load_text(const std::string& text) const { return load(write(text)); }
  std::string load_message() const { return message_of(load(write())); }

  // Turns success into "ok" so that success and each kind of failure compare as plain strings.
  static std::string message_of(const std::expected<Loaded, IoError>& r) { return r ? "ok" : r.error().message(); }

  const TempDir& dir() const { return dir_; }
  std::string path() const { return dir_ / "network.json"; }
  std::string links() const { return dir_ / "links"; }

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

TEST(ConfigLoad, ReadsEveryFieldOfAValidFile) {
  ConfigFiles files;
  files.set("relaySocket", js(files.dir() / "relay.sock"));
  // The file's bytes must come back exactly as written, and each field is decoded into Config.
  auto loaded = load(files.write());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->bytes, files.object_text());
  const Config& c = loaded->config;
  EXPECT_EQ(c.revision, 7u);
  EXPECT_EQ(c.planet_id, *common::Uuid::parse(kPlanet));
  EXPECT_EQ(c.key_file, files.dir() / "key");
  EXPECT_EQ(c.listen.to_string(), "127.0.0.1:0");
  ASSERT_EQ(c.peers.size(), 1u);
  EXPECT_EQ(c.peers[0].id, *common::Uuid::parse(kRemote));
  // The peer keeps its key as text; public_key decodes it back to the 32 bytes that were encoded.
  EXPECT_EQ(*public_key(c.peers[0].public_key), key_of(2));
  EXPECT_EQ(c.peers[0].endpoint.to_string(), "127.0.0.1:51820");
  ASSERT_EQ(c.moons.size(), 2u);
  ASSERT_EQ(c.links.size(), 1u);
  EXPECT_EQ(c.links[0].lease.lease_epoch, 3u);
  EXPECT_EQ(c.relay_socket, files.dir() / "relay.sock");
}

TEST(ConfigLoad, ArrayFormWithAndWithoutRelayAndNullRelay) {
  ConfigFiles files;
  // Seven values, no relaySocket: the relay is absent.
  auto seven = files.load_text(files.array_text());
  ASSERT_TRUE(seven) << seven.error().message();
  EXPECT_FALSE(seven->config.relay_socket);

  files.set("relaySocket", "null");
  // A JSON null relay reads the same as an absent one, in object form and as the eighth value of
  // the array form.
  auto null_relay = files.load_text(files.object_text());
  ASSERT_TRUE(null_relay) << null_relay.error().message();
  EXPECT_FALSE(null_relay->config.relay_socket);
  auto eight = files.load_text(files.array_text());
  ASSERT_TRUE(eight) << eight.error().message();
  EXPECT_FALSE(eight->config.relay_socket);
  // Config's defaulted operator== compares every field, relay_socket included, so the 8-value form
  // with null matches the 7-value form.
  EXPECT_EQ(eight->config, seven->config);

  files.set("relaySocket", js(files.dir() / "relay.sock"));
  // A string as the eighth value is taken as the relay socket path.
  auto with_relay = files.load_text(files.array_text());
  ASSERT_TRUE(with_relay) << with_relay.error().message();
  EXPECT_EQ(with_relay->config.relay_socket, files.dir() / "relay.sock");
}

// One field changed from the valid file, and the message load gives.
struct FieldCase {
  const char* name;
  // Receives a fresh valid ConfigFiles and changes it in place before load runs.
  std::function<void(ConfigFiles&)> change;
  std::string message;
};

TEST(ConfigLoad, RefusesBadFieldsWithTheirKindOfMessage) {
  const std::string good_key = base64(key_of(2));
  const std::vector<FieldCase> cases = {
      {"unknown key", [](ConfigFiles& f) { f.set("extra", "1"); }, kInvalid},
      {"missing key", [](ConfigFiles& f) { f.erase("links"); }, kInvalid},
      {"float revision", [](ConfigFiles& f) { f.set("revision", "1.0"); }, kInvalid},
      {"negative revision", [](ConfigFiles& f) { f.set("revision", "-1"); }, kInvalid},
      {"revision past 64 bits", [](ConfigFiles& f) { f.set("revision", "18446744073709551616"); }, kInvalid},
      {"planet not a UUID", [](ConfigFiles& f) { f.set("planetId", "\"planet\""); }, kInvalid},
      {"listen without port", [](ConfigFiles& f) { f.set("listen", "\"127.0.0.1\""); }, kInvalid},
      {"listen host name", [](ConfigFiles& f) { f.set("listen", "\"localhost:1\""); }, kInvalid},
      {"relay not a string", [](ConfigFiles& f) { f.set("relaySocket", "5"); }, kInvalid},
      {"peer with unknown key",
       [&](ConfigFiles& f) {
         // The peer is valid except for the extra key "x", so strict keys alone refuse it.
         f.set("peers",
               "[{\"id\":" + js(kRemote) + ",\"publicKey\":" + js(good_key) + ",\"endpoint\":\"1.2.3.4:5\",\"x\":1}]");
       },
       kInvalid},
      // The routing table is checked before the peers and links.
      {"nil planet", [](ConfigFiles& f) { f.set("planetId", js(kNil)); }, kInvalidRouting},
      {"nil planet beats a bad peer",
       [](ConfigFiles& f) {
         // A nil planet fails the routing table, which is checked before the peers, so the peer's
         // short key below is never reached.
         f.set("planetId", js(kNil));
         f.set("peers", "[" + peer_json(kRemote, "AAAA") + "]");
       },
       kInvalidRouting},
      {"two moons of one session",
       [](ConfigFiles& f) {
         // One session listed twice with two owners.
         f.set("moons", "[" + route_json(kLocalMoon, kPlanet) + "," + route_json(kLocalMoon, kRemote) + "]");
       },
       kInvalidRouting},
      {"peer id nil", [&](ConfigFiles& f) { f.set("peers", "[" + peer_json(kNil, good_key) + "]"); }, kInvalid},
      {"peer id is the planet", [&](ConfigFiles& f) { f.set("peers", "[" + peer_json(kPlanet, good_key) + "]"); },
       kInvalid},
      {"two peers with one id",
       [&](ConfigFiles& f) {
         f.set("peers", "[" + peer_json(kRemote, good_key) + "," + peer_json(kRemote, base64(key_of(3))) + "]");
       },
       kInvalid},
      {"two peers with one key",
       [&](ConfigFiles& f) {
         // Two distinct ids but one key: kLocalMoon serves here only as a second valid id.
         f.set("peers", "[" + peer_json(kRemote, good_key) + "," + peer_json(kLocalMoon, good_key) + "]");
       },
       kInvalid},
      {"key of 31 bytes",
       [](ConfigFiles& f) {
         // 31 bytes encode to 44 characters with "==" padding, as long as a 32-byte key, so the
         // decoded byte count is what refuses it.
         std::array<uint8_t, 31> k{};
         std::string text(sodium_base64_ENCODED_LEN(31, sodium_base64_VARIANT_ORIGINAL), '\0');
         sodium_bin2base64(text.data(), text.size(), k.data(), k.size(), sodium_base64_VARIANT_ORIGINAL);
         text.pop_back();
         f.set("peers", "[" + peer_json(kRemote, text) + "]");
       },
       kInvalid},
      {"key without padding",
       [&](ConfigFiles& f) { f.set("peers", "[" + peer_json(kRemote, good_key.substr(0, 43)) + "]"); }, kInvalid},
      {"relative link socket",
       [](ConfigFiles& f) {
         // The right file name, but the path is relative.
         f.set("links", "[{\"socket\":" + js("links/" + socket_name(kLocalMoon)) +
                            ",\"lease\":" + lease_json(kLocalMoon) + "}]");
       },
       kInvalid},
      {"link named after another lease",
       [](ConfigFiles& f) {
         // The socket is named after epoch 4 while its lease says 3; the name must be
         // lease.socket_name().
         f.set("links", "[{\"socket\":" + js(f.links() + "/" + socket_name(kLocalMoon, 4)) +
                            ",\"lease\":" + lease_json(kLocalMoon) + "}]");
       },
       kInvalid},
      {"one link path twice, written differently",
       [](ConfigFiles& f) {
         const std::string name = socket_name(kLocalMoon);
         // Repeated separators, "." and a trailing slash name the same file as the first link, so
         // same_path counts this as one path listed twice.
         f.set("links", "[" + f.link_json(kLocalMoon) + ",{\"socket\":" + js(f.links() + "//./" + name + "/") +
                            ",\"lease\":" + lease_json(kLocalMoon) + "}]");
       },
       kInvalid},
      {"link lease with epoch 0", [](ConfigFiles& f) { f.set("links", "[" + f.link_json(kLocalMoon, 0) + "]"); },
       kInvalid},
      {"link lease with nil session", [](ConfigFiles& f) { f.set("links", "[" + f.link_json(kNil) + "]"); }, kInvalid},
      {"link directory missing",
       [](ConfigFiles& f) {
         // The directory does not exist, so the message is the system's ENOENT text and not the
         // invalid-configuration text.
         f.set("links", "[{\"socket\":" + js(f.dir() / "gone" + "/" + socket_name(kLocalMoon)) +
                            ",\"lease\":" + lease_json(kLocalMoon) + "}]");
       },
       common::os_error_text(ENOENT)},
      {"relay relative", [](ConfigFiles& f) { f.set("relaySocket", "\"relay.sock\""); }, kInvalid},
      {"relay equal to a link path",
       [](ConfigFiles& f) { f.set("relaySocket", js(f.links() + "/./" + socket_name(kLocalMoon))); }, kInvalid},
      {"relay directory missing", [](ConfigFiles& f) { f.set("relaySocket", js(f.dir() / "gone/relay.sock")); },
       common::os_error_text(ENOENT)},
      {"key file missing", [](ConfigFiles& f) { f.set("keyFile", js(f.dir() / "nokey")); },
       common::os_error_text(ENOENT)},
      // The links are checked before the key is read.
      {"bad link beats a missing key",
       [](ConfigFiles& f) {
         // A missing key file and a bad link lease together: the link check runs first, so its
         // message wins.
         f.set("keyFile", js(f.dir() / "nokey"));
         f.set("links", "[" + f.link_json(kLocalMoon, 0) + "]");
       },
       kInvalid},
  };
  // Each case starts from a fresh valid set of files, so changes never accumulate from one case to
  // the next.
  for (const FieldCase& c : cases) {
    ConfigFiles files;
    c.change(files);
    EXPECT_EQ(files.load_message(), c.message) << c.name;
  }
}

TEST(ConfigLoad, RefusesMalformedText) {
  ConfigFiles files;
  const std::string good = files.object_text();
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"empty", ""},
      {"not JSON", "revision=1"},
      {"text after the object", good + "x"},
      {"a second object", good + "{}"},
      {"duplicate key", "{\"revision\":1," + good.substr(1)},
      {"array of 6", "[1,2,3,4,5,6]"},
      {"array of 9", files.array_text().substr(0, files.array_text().size() - 1) + ",null,null]"},
      {"a string", "\"x\""},
  };
  for (const auto& [name, text] : texts) {
    // Every malformed text gives the invalid-configuration message, never a parser's own text.
    EXPECT_EQ(ConfigFiles::message_of(files.load_text(text)), kInvalid) << name;
  }
  // Whitespace after the object is fine.
  EXPECT_EQ(ConfigFiles::message_of(files.load_text(good + " \n\t")), "ok");
}

TEST(ConfigLoad, TheFileItselfMustBeASmallPrivateRegularFile) {
  ConfigFiles files;
  const std::string good = files.object_text();
  // Exactly 1 MiB (padded with trailing whitespace) is read; a byte more is not.
  std::string full = good + std::string(kMaxConfigBytes - good.size(), ' ');
  EXPECT_EQ(ConfigFiles::message_of(files.load_text(full)), "ok");
  EXPECT_EQ(ConfigFiles::message_of(files.load_text(full + " ")), kInvalid);

  // Any group bit (0640) or other bit (0604) refuses the file.
  EXPECT_EQ(ConfigFiles::message_of(load(files.write(good, 0640))), kInvalid);
  EXPECT_EQ(ConfigFiles::message_of(load(files.write(good, 0604))), kInvalid);

  files.write(good);
  const std::string link = files.dir() / "link.json";
  ASSERT_EQ(::symlink(files.path().c_str(), link.c_str()), 0);
  // The link points at the valid file, yet load refuses it, since it does not follow a final link.
  EXPECT_EQ(ConfigFiles::message_of(load(link)), kInvalid);

  EXPECT_EQ(ConfigFiles::message_of(load(files.dir() / "missing.json")), common::os_error_text(ENOENT));
  // A directory can be examined but is not a regular file, so the message is invalid and not a
  // system error.
  EXPECT_EQ(ConfigFiles::message_of(load(files.links())), kInvalid);

  // A FIFO is refused without waiting for a writer.
  const std::string fifo = files.dir() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The FIFO has no writer; it must be refused at once rather than block the open.
  EXPECT_EQ(ConfigFiles::message_of(load(fifo)), kInvalid);
}

TEST(ConfigLoad, LimitsOnPeersLinksAndMoons) {
  ConfigFiles files;
  auto peers = [&](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
      std::array<uint8_t, 16> id{};
      // 0x60 sets these ids apart from the 0x70 moon ids below and from the constants. Bytes 6 and
      // 8 get the same high nibbles as the 4xxx and 8xxx groups of the constants, and i in bytes
      // 14 and 15 makes each id distinct.
      id[0] = 0x60;
      id[6] = 0x40;
      id[8] = 0x80;
      id[15] = static_cast<uint8_t>(i);
      id[14] = static_cast<uint8_t>(i >> 8);
      // Seeds 10 to 138 are distinct, so every peer's key differs at byte 0; two peers with one
      // key would be refused.
      out += (i ? "," : "") + peer_json(common::Uuid(id).canonical(), base64(key_of(static_cast<uint8_t>(i + 10))));
    }
    return out + "]";
  };
  // 128 peers, kMaxPeers, is accepted; one more is refused.
  files.set("peers", peers(128));
  EXPECT_EQ(files.load_message(), "ok");
  files.set("peers", peers(129));
  EXPECT_EQ(files.load_message(), kInvalid);
  // Back to no peers, so that the later failures come from links and moons alone.
  files.set("peers", "[]");

  // Past the limits the count alone refuses, before any link is examined.
  std::string links = "[";
  for (int i = 0; i < 257; ++i)
    links +=
        (i ? "," : "") + std::string("{\"socket\":\"x\",\"lease\":[\"") + kLocalMoon + "\",1,\"" + kGeneration + "\"]}";
  files.set("links", links + "]");
  EXPECT_EQ(files.load_message(), kInvalid);
  files.set("links", "[]");

  std::string moons = "[";
  // 4097 moons, one past kMaxMoons, each owned by the planet, with a null group and distinct ids.
  for (int i = 0; i < 4097; ++i) {
    std::array<uint8_t, 16> id{};
    id[0] = 0x70;
    id[6] = 0x40;
    id[8] = 0x80;
    id[14] = static_cast<uint8_t>(i >> 8);
    id[15] = static_cast<uint8_t>(i);
    moons += (i ? ",[\"" : "[\"") + common::Uuid(id).canonical() + "\",\"" + kPlanet + "\",1,\"" + kGeneration +
             "\",null,true]";
  }
  files.set("moons", moons + "]");
  // 4097 distinct moons would make a valid table: the limit is what refuses.
  EXPECT_EQ(files.load_message(), kInvalid);
}

TEST(ConfigLoad, SocketDirectoriesMustBePrivateDirectories) {
  struct Case {
    const char* name;
    mode_t mode;
    bool symlink;
    std::string message;
  };
  // Only a real directory with no group or other bits passes; group execute alone (0710) is enough
  // to refuse, and so is a link to a good directory.
  const std::vector<Case> cases = {
      {"0700", 0700, false, "ok"},
      {"0755", 0755, false, kInvalid},
      {"0710", 0710, false, kInvalid},
      {"link to a 0700 directory", 0700, true, kInvalid},
  };
  for (const Case& c : cases) {
    // Each directory case runs once for a link socket and once for the relay socket, so both are
    // held to one rule.
    for (bool relay : {false, true}) {
      ConfigFiles files;
      std::string dir = files.dir() / "sockets";
      testing::make_dirs(dir, 0700);
      ::chmod(dir.c_str(), c.mode);
      if (c.symlink) {
        const std::string link = files.dir() / "sockets-link";
        ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
        // From here on the socket path goes through the link, and not through the directory
        // itself.
        dir = link;
      }
      if (relay) {
        files.set("relaySocket", js(dir + "/relay.sock"));
      } else {
        files.set("links", "[{\"socket\":" + js(dir + "/" + socket_name(kLocalMoon)) +
                               ",\"lease\":" + lease_json(kLocalMoon) + "}]");
      }
      EXPECT_EQ(files.load_message(), c.message) << c.name << (relay ? " (relay)" : " (link)");
    }
  }
  // Two links in different directories may carry one lease.
  ConfigFiles files;
  const std::string other = files.dir() / "other";
  testing::make_dirs(other, 0700);
  ::chmod(other.c_str(), 0700);
  // Two links with the same lease in different directories are accepted: paths must differ, leases
  // need not.
  files.set("links", "[" + files.link_json(kLocalMoon) + ",{\"socket\":" + js(other + "/" + socket_name(kLocalMoon)) +
                         ",\"lease\":" + lease_json(kLocalMoon) + "}]");
  EXPECT_EQ(files.load_message(), "ok");
}

// What a tick checks for bytes it already applied: the file system only,
// with load's message, from the configuration load gave (the file itself is
// the tick's first read and not looked at here).
TEST(ConfigRecheck, SeesEveryChangeOnDiskThatLoadWould) {
  struct Case {
    const char* name;
    std::function<void(const ConfigFiles&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](const ConfigFiles&) {}, "ok"},
      {"key file removed", [](const ConfigFiles& f) { ::unlink((f.dir() / "key").c_str()); },
       common::os_error_text(ENOENT)},
      {"key file readable by the group", [](const ConfigFiles& f) { ::chmod((f.dir() / "key").c_str(), 0640); },
       kInvalid},
      {"key file replaced by another key",
       [](const ConfigFiles& f) {
         ::unlink((f.dir() / "key").c_str());
         // Another valid key is accepted: recheck looks at the key file on disk, not at which key
         // it holds.
         ConfigFiles::write_key(f.dir() / "key", key_of(9));
       },
       "ok"},
      {"link directory opened to others", [](const ConfigFiles& f) { ::chmod(f.links().c_str(), 0755); }, kInvalid},
      {"link directory removed", [](const ConfigFiles& f) { ::rmdir(f.links().c_str()); },
       common::os_error_text(ENOENT)},
      {"relay directory opened to the group", [](const ConfigFiles& f) { ::chmod((f.dir() / "relay").c_str(), 0750); },
       kInvalid},
      {"configuration file removed", [](const ConfigFiles& f) { ::unlink(f.path().c_str()); }, "ok"},
  };
  for (const Case& c : cases) {
    ConfigFiles files;
    // A private relay directory, so that recheck also has a relay directory to examine.
    testing::make_dirs(files.dir() / "relay", 0700);
    ::chmod((files.dir() / "relay").c_str(), 0700);
    files.set("relaySocket", js(files.dir() / "relay/relay.sock"));
    // Several links in one directory, as a planet with many moons has.
    files.set("links", "[" + files.link_json(kLocalMoon, 3) + "," + files.link_json(kLocalMoon, 4) + "]");
    auto loaded = load(files.write());
    ASSERT_TRUE(loaded) << loaded.error().message();
    c.change(files);
    // Works from the Config load returned, after the change on disk.
    auto again = recheck(loaded->config);
    EXPECT_EQ(again ? "ok" : again.error().message(), c.message) << c.name;
    // load, reading the same bytes again, says the same about the disk.
    if (c.message != "ok") {
      // For failing cases only, load_bytes, reading the same bytes again, must fail with the same
      // message as recheck.
      auto full = load_bytes(loaded->bytes);
      EXPECT_EQ(full ? "ok" : full.error().message(), c.message) << c.name;
    }
  }
}

TEST(PrivateKey, ExactlyThirtyTwoPrivateBytesInARegularFile) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"32 bytes 0600", std::string(32, 'k'), 0600, "ok"},
      {"32 bytes 0400", std::string(32, 'k'), 0400, "ok"},
      {"33 bytes", std::string(33, 'k'), 0600, kInvalid},
      {"31 bytes", std::string(31, 'k'), 0600, kInvalid},
      {"empty", "", 0600, kInvalid},
      {"mode 0644", std::string(32, 'k'), 0644, kInvalid},
      {"mode 0620", std::string(32, 'k'), 0620, kInvalid},
  };
  for (const Case& c : cases) {
    // Removing the file first means each case starts with nothing at the path; the chmod below
    // then sets the case's mode exactly.
    const std::string path = dir / "key";
    ::unlink(path.c_str());
    testing::write_file(path, c.content, c.mode);
    ::chmod(path.c_str(), c.mode);
    auto key = private_key(path);
    EXPECT_EQ(key ? "ok" : key.error().message(), c.message) << c.name;
  }
  ConfigFiles::write_key(dir / "real", key_of(9));
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  // The link points at a valid key file, yet it is refused.
  EXPECT_EQ(private_key(dir / "link").error().message(), kInvalid);
  EXPECT_EQ(*private_key(dir / "real"), key_of(9));
  EXPECT_EQ(private_key(dir / "missing").error().message(), common::os_error_text(ENOENT));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A FIFO is refused without waiting for a writer.
  EXPECT_EQ(private_key(dir / "fifo").error().message(), kInvalid);
}

TEST(PublicKey, StrictStandardBase64OfThirtyTwoBytes) {
  const std::string good = base64(key_of(5));
  ASSERT_EQ(good.size(), 44u);
  EXPECT_EQ(*public_key(good), key_of(5));
  std::string stray_bits = good;
  // 32 bytes fill 256 bits, while 43 characters carry 258, so the last character before "=" has 2
  // unused low bits. 'A' is special-cased because 'A' ^ 1 is '@', which is not in the alphabet.
  stray_bits[42] = stray_bits[42] == 'A' ? 'B' : static_cast<char>(stray_bits[42] ^ 1);  // low bits unused
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"no padding", good.substr(0, 43)},
      {"double padding", good.substr(0, 43) + "=="},
      {"leading space", " " + good},
      {"trailing newline", good + "\n"},
      {"url alphabet", std::string(43, '_') + "="},
      {"48 bytes", std::string(64, 'A')},
      {"empty", ""},
      {"stray bits", stray_bits},
  };
  for (const auto& [name, text] : bad) {
    auto key = public_key(text);
    EXPECT_FALSE(key) << name;
    if (!key) {
      EXPECT_EQ(key.error().message(), kInvalid) << name;
    }
  }
}

TEST(Keygen, CreatesOnceAndPrintsTheSameKeyEveryTime) {
  TempDir dir;
  const std::string path = dir / "planet.key";
  const std::string out = dir / "out";
  // Empties the output file before each run and returns the result's message with what keygen
  // wrote there.
  auto run = [&](const std::string& key_path) {
    testing::write_file(out, "");
    const int fd = ::open(out.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    auto r = keygen(key_path, fd);
    ::close(fd);
    return std::make_pair(r ? std::string("ok") : r.error().message(), testing::read_file(out));
  };
  // With a common umask the key file must still end up 0600; the old umask comes back right after
  // so that other tests are not affected.
  const mode_t old_mask = ::umask(022);
  auto [first, line] = run(path);
  ::umask(old_mask);
  ASSERT_EQ(first, "ok");
  // 44 base64 characters and a newline.
  ASSERT_EQ(line.size(), 45u);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(testing::mode_of(path), 0600u);
  const std::string content = testing::read_file(path);
  EXPECT_EQ(content.size(), 32u);
  EXPECT_EQ(public_key_text(*private_key(path)) + "\n", line);

  // A second run keeps the existing file and prints the same public key.
  auto again = run(path);
  EXPECT_EQ(again.first, "ok");
  EXPECT_EQ(again.second, line);
  EXPECT_EQ(testing::read_file(path), content);

  // An existing file that is not a key is left alone, and nothing is printed.
  const std::vector<std::tuple<const char*, std::string, mode_t>> bad = {
      {"33 bytes", std::string(33, 'x'), 0600},
      {"mode 0644", std::string(32, 'x'), 0644},
      {"empty", "", 0600},
  };
  // Each bad existing file is refused, no key is printed, and its bytes and mode stay exactly as
  // they were.
  for (const auto& [name, bytes, mode] : bad) {
    const std::string p = dir / (std::string("bad-") + name);
    testing::write_file(p, bytes, mode);
    ::chmod(p.c_str(), mode);
    auto r = run(p);
    EXPECT_EQ(r.first, kInvalid) << name;
    EXPECT_EQ(r.second, "") << name;
    EXPECT_EQ(testing::read_file(p), bytes) << name;
    EXPECT_EQ(testing::mode_of(p), mode) << name;
  }
  // A link to a good key is followed by the look-up but refused by the check.
  ASSERT_EQ(::symlink(path.c_str(), (dir / "link").c_str()), 0);
  // The look-up follows the link and finds the key, so nothing is created, and the check then
  // refuses the link as private_key does.
  EXPECT_EQ(run(dir / "link").first, kInvalid);
  // A dangling link is something there: the exclusive create fails.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  // Following the dangling link finds nothing, so keygen tries to create the file. The exclusive
  // create does not follow the link and fails with EEXIST, and the link's target is never created.
  EXPECT_EQ(run(dir / "dangling").first, common::os_error_text(EEXIST));
  EXPECT_FALSE(testing::exists(dir / "nowhere"));
  // A missing parent directory gives the system's ENOENT text.
  EXPECT_EQ(run(dir / "no/dir/key").first, common::os_error_text(ENOENT));
}

TEST(ConfigPaths, LockAndReadyFilesBesideTheConfiguration) {
  // Only the last extension is replaced: a.b.json becomes a.b.lock. A leading dot does not start
  // an extension, so .hidden gets one appended, and a trailing slash is dropped.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/etc/v/network.json", "/etc/v/network.lock", "/etc/v/network.ready.json"},
      {"/etc/v/network", "/etc/v/network.lock", "/etc/v/network.ready.json"},
      {"/etc/v/a.b.json", "/etc/v/a.b.lock", "/etc/v/a.b.ready.json"},
      {"/etc/v/.hidden", "/etc/v/.hidden.lock", "/etc/v/.hidden.ready.json"},
      {"/etc/v/network.json/", "/etc/v/network.lock", "/etc/v/network.ready.json"},
      {"network.json", "network.lock", "network.ready.json"},
  };
  for (const auto& [config, lock, ready] : cases) {
    EXPECT_EQ(lock_path(config), lock) << config;
    EXPECT_EQ(ready_path(config), ready) << config;
  }
}

TEST(ConfigPaths, SamePathComparesComponents) {
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"/a/b", "/a/b", true},   {"/a//b", "/a/b", true},  {"/a/b/", "/a/b", true},
      {"/a/./b", "/a/b", true}, {"/a/../b", "/b", false}, {"/a/b", "/a/c", false},
      {"a/b", "/a/b", false},   {"/a/b/.", "/a/b", true}, {"/A/b", "/a/b", false},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(same_path(a, b), same) << a << " vs " << b;
}

TEST(ConfigLock, SecondHolderIsRefusedWithoutWaiting) {
  TempDir dir;
  const std::string config = dir / "network.json";
  // A lock file that already exists, with content and mode 0644, is used as it is.
  testing::write_file(dir / "network.lock", "kept", 0644);
  auto first = Lock::acquire(config);
  ASSERT_TRUE(first) << first.error().message();
  // flock locks belong to the open file description, so a second acquire in the same process
  // conflicts with the first and fails at once.
  auto second = Lock::acquire(config);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kLockWouldBlock);
  EXPECT_EQ(testing::read_file(dir / "network.lock"), "kept");  // never truncated

  // Created 0600 less the umask when missing; released with the object.
  const std::string fresh = dir / "other";
  // The lock file is created with mode 0600, which umask 077 leaves unchanged; the inner scope
  // ends the object and with it the lock.
  const mode_t old_mask = ::umask(077);
  {
    auto lock = Lock::acquire(fresh);
    ASSERT_TRUE(lock);
  }
  ::umask(old_mask);
  EXPECT_EQ(testing::mode_of(dir / "other.lock"), 0600u);
  // The lock can be taken again after release, and the lock file remains.
  EXPECT_TRUE(Lock::acquire(fresh));
  EXPECT_TRUE(testing::exists(dir / "other.lock"));
  // A missing directory gives the system's ENOENT text.
  EXPECT_EQ(Lock::acquire(dir / "missing/network.json").error().message(), common::os_error_text(ENOENT));
}

std::string self_executable() {
  char buffer[4096];
  // readlink does not add a NUL, so the text is built from the n bytes returned; failure gives the
  // empty string.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

TEST(ConfigReady, WritesFiveSortedKeysAndReplacesThePreviousFile) {
  ConfigFiles files;
  auto loaded = load(files.write());
  ASSERT_TRUE(loaded) << loaded.error().message();
  const SocketAddress bound = *SocketAddress::parse("[::1]:40001");
  ASSERT_TRUE(ready(files.path(), loaded->config, bound));
  const std::string ready_file = files.dir() / "network.ready.json";
  const std::string expected = "{\"executable\":\"" + self_executable() +
                               "\",\"listen\":\"[::1]:40001\",\"pid\":" + std::to_string(::getpid()) +
                               ",\"publicKey\":\"" + public_key_text(key_of(1)) + "\",\"revision\":7}";
  EXPECT_EQ(testing::read_file(ready_file), expected);
  EXPECT_EQ(testing::mode_of(ready_file), 0600u);

  loaded->config.revision = 8;
  // A given public key is written as it is, with no key file read.
  ASSERT_TRUE(ready(files.path(), loaded->config, bound, "given"));
  EXPECT_NE(testing::read_file(ready_file).find("\"publicKey\":\"given\",\"revision\":8}"), std::string::npos);

  // A failure leaves the previous file and no temporary file behind.
  const std::string before = testing::read_file(ready_file);
  // The key file is now missing, so the variant that reads it fails with ENOENT, and the earlier
  // ready file must survive.
  loaded->config.key_file = files.dir() / "nokey";
  auto failed = ready(files.path(), loaded->config, bound);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), common::os_error_text(ENOENT));
  EXPECT_EQ(testing::read_file(ready_file), before);
  // A lone 0xff byte as the key also fails, leaving the earlier file.
  auto invalid_text = ready(files.path(), loaded->config, bound, "\xff");
  ASSERT_FALSE(invalid_text);
  EXPECT_EQ(testing::read_file(ready_file), before);
  // ls -A includes dot files, so a temporary ".tmp" file left behind would show up in this
  // listing.
  const auto listing = testing::run_command({"ls", "-A", files.dir().path()});
  EXPECT_EQ(listing.output.find(".tmp"), std::string::npos) << listing.output;

  // The configuration's directory does not exist, so the temporary file cannot be created and the
  // system's ENOENT text comes back.
  EXPECT_EQ(ready(files.dir() / "gone/network.json", loaded->config, bound, "k").error().message(),
            common::os_error_text(ENOENT));
}

TEST(SocketAddress, ParsesAndWritesBackTheSameText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:51820", "127.0.0.1:51820"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::]:1", "[::]:1"},
      {"[::1]:65535", "[::1]:65535"},
      {"[FD56:6572::1]:7", "[fd56:6572::1]:7"},
      {"[::ffff:1.2.3.4]:9", "[::ffff:1.2.3.4]:9"},
      {"[1:0:0:2:0:0:0:3]:9", "[1:0:0:2::3]:9"},
      {"[1:0:2:3:4:5:6:7]:9", "[1:0:2:3:4:5:6:7]:9"},
      {"[0:0:1:0:0:1:0:0]:9", "[::1:0:0:1:0:0]:9"},
      {"1.2.3.4:0080", "1.2.3.4:80"},
      {"[fe80::1%2]:5", "[fe80::1%2]:5"},
  };
  for (const auto& [text, written] : cases) {
    auto address = SocketAddress::parse(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(address->to_string(), written) << text;
    EXPECT_EQ(SocketAddress::parse(written), address) << text;
    sockaddr_storage storage;
    const socklen_t len = address->to_sockaddr(storage);
    EXPECT_EQ(SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), len), address) << text;
  }
  for (const char* bad : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3:4", "1.2.3.4.5:6", "01.2.3.4:5",
                          "256.1.1.1:5", "::1:5", "[::1]", "[::1]:x", "[1.2.3.4]:5", "localhost:5", " 1.2.3.4:5",
                          "1.2.3.4:5 ", "1.2.3.4:+5", "[]:5", "[::1%]:5", "[::1%x]:5"}) {
    EXPECT_FALSE(SocketAddress::parse(bad)) << bad;
  }
  // An IPv4 address and its mapped IPv6 form are different addresses, but
  // the same remote endpoint.
  auto v4 = *SocketAddress::parse("1.2.3.4:5");
  auto mapped = *SocketAddress::parse("[::ffff:1.2.3.4]:5");
  EXPECT_NE(v4, mapped);
  // endpoint() treats the IPv4 address and its mapped IPv6 form as one remote endpoint, while the
  // two keep their own socket families.
  EXPECT_EQ(v4.endpoint(), mapped.endpoint());
  EXPECT_EQ(v4.socket_family(), AF_INET);
  EXPECT_EQ(mapped.socket_family(), AF_INET6);
}

TEST(ConfigParse, ChecksWithoutTouchingFiles) {
  ConfigFiles files;
  auto parsed = parse(files.object_text());
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->links.size(), 1u);
  // An empty object lacks every required key.
  EXPECT_EQ(parse("{}").error().message(), kInvalid);
}

// Probes for the trace test below: each runs in the directory it is given.
TEST(ConfigSyncProbe, DISABLED_Keygen) {
  const char* dir = std::getenv("VERDANOOK_PROBE_DIR");
  // DISABLED_ keeps normal runs from running it; the durability test runs it with
  // VERDANOOK_PROBE_DIR set, and without that variable it skips.
  if (!dir) GTEST_SKIP() << "run by ConfigDurability.KeyAndReadyFileAreSyncedWithTheirDirectory";
  // The marker comes right before the call whose syncs and renames the trace test compares.
  testing::probe_marker();
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_TRUE(keygen(std::string(dir) + "/planet.key", null));
  ::close(null);
}

TEST(ConfigSyncProbe, DISABLED_Ready) {
  const char* dir = std::getenv("VERDANOOK_PROBE_DIR");
  if (!dir) GTEST_SKIP() << "run by ConfigDurability.KeyAndReadyFileAreSyncedWithTheirDirectory";
  // A default Config with only a revision is enough, because the public key is given and no key
  // file is read.
  Config config;
  config.revision = 3;
  testing::probe_marker();
  ASSERT_TRUE(ready(std::string(dir) + "/network.json", config, *SocketAddress::parse("127.0.0.1:9"), "key"));
}

// The new key file, then its directory: without the directory a crash could
// lose the key and the next keygen would give the planet a new identity.
// The ready file: its temporary synced, renamed over, then the directory.
TEST(ConfigDurability, KeyAndReadyFileAreSyncedWithTheirDirectory) {
  // strace must be present and allowed to trace; otherwise the test skips instead of failing.
  if (!testing::strace_usable()) GTEST_SKIP() << testing::machine_reason("strace is missing or may not trace here");
  struct Case {
    const char* probe;
    std::function<std::vector<std::string>(const std::string& dir)> expected;
  };
  const std::vector<Case> cases = {
      {"ConfigSyncProbe.DISABLED_Keygen",
       [](const std::string& dir) { return std::vector<std::string>{dir + "/planet.key", dir}; }},
      {"ConfigSyncProbe.DISABLED_Ready",
       [](const std::string& dir) { return std::vector<std::string>{dir + "/.tmp", "rename", dir}; }},
  };
  for (const Case& c : cases) {
    TempDir dir, logs;
    // Only the sync and rename calls are traced, so the events below hold nothing else.
    const testing::Trace trace = testing::trace_probe(c.probe, {"VERDANOOK_PROBE_DIR=" + dir.path()},
                                                      "fsync,fdatasync,rename,renameat,renameat2", logs / "trace");
    ASSERT_EQ(trace.status, 0) << trace.output;
    std::vector<std::string> events;
    for (const std::string& line : trace.calls) {
      if (line.rfind("fsync(", 0) == 0 || line.rfind("fdatasync(", 0) == 0) {
        // The descriptor's path is printed between '<' and '>)' in each traced sync call.
        const size_t open = line.find('<'), close = line.find(">)");
        std::string path = line.substr(open + 1, close - open - 1);
        // A temporary's random letters do not matter.
        if (const size_t tmp = path.rfind("/.tmp"); tmp != std::string::npos) path.resize(tmp + 5);
        events.push_back(path);
      } else if (line.rfind("rename", 0) == 0) {
        events.push_back("rename");
      }
    }
    // The traced paths come resolved, so the temporary directory's real path is used to build the
    // expected list.
    EXPECT_EQ(events, c.expected(testing::real_path(dir.path()))) << c.probe << "\n" << trace.output;
  }
}

}  // namespace
}  // namespace verdanook::network::daemon::config
