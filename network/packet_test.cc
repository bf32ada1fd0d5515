/*
 * Tests the moon identity derivations (address, MAC, socket name) and the Ethernet framing of IPv6
 * packets. Fixed vectors pin each derivation, and a Python script, run as a separate process,
 * recomputes them for random identities. The frame tests build a valid frame with frame_from,
 * change one byte or its length, and check that decode_frame accepts or refuses it. An accepted
 * frame must be borrowed in place rather than copied. A round trip checks that encode_frame's
 * header is one decode_frame accepts for the sending session.
 */
#include "network/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/hex.h"
#include "network/lease.h"
#include "tests/support/testing.h"

namespace verdanook::network {
namespace {

// Dereferences the parse result unchecked, so every text passed here must be a UUID that parses.
common::Uuid id(const char* text) { return *common::Uuid::parse(text); }

const common::Uuid kSession = id("00000000-0000-4000-8000-000000000001");
const common::Uuid kGeneration = id("00000000-0000-4000-8000-000000000002");
const common::Uuid kOther = id("00000000-0000-4000-8000-000000000003");

// Hex-encodes one byte at a time so the separator goes only between bytes: a six-byte MAC with ":"
// gives five colons, and an empty span gives an empty string.
std::string hex(std::span<const uint8_t> bytes, const char* separator = "") {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += separator;
    common::append_hex(out, bytes.subspan(i, 1));
  }
  return out;
}

TEST(ZuziIdentity, KnownVectors) {
  EXPECT_EQ(hex(zuzi_address(kSession)), "fd56657264616e6f86a427757a31f2da");
  EXPECT_EQ(hex(zuzi_mac(kSession), ":"), "02:86:a4:27:75:7a");
  EXPECT_EQ((ZuziLease{kSession, 1, kGeneration}.socket_name()), "nic-90408f1c93204339af5e547c.sock");
  // Epochs 1 and 10 differ only in their decimal text.
  EXPECT_EQ((ZuziLease{kSession, 10, kGeneration}.socket_name()), "nic-341b43dbcafa677d8731c66b.sock");
}

// Python's hashlib and uuid as an independent oracle, over random identities
// and epochs that need all 20 decimal digits.
TEST(ZuziIdentity, MatchesPythonOracle) {
  // The last lease mixes upper case with the braced, dashless form, so the canonical() text sent
  // to the oracle differs from the text written here. The largest uint64_t epoch needs all 20
  // digits.
  const std::vector<ZuziLease> leases = {
      {common::Uuid::new_v7(), 7, common::Uuid::new_v7()},
      {common::Uuid::new_v7(), 18446744073709551615ull, common::Uuid::new_v7()},
      {id("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"), 1000000, id("{0123456789ABCDEF0123456789ABCDEF}")},
  };
  // The oracle takes a fixed 8-byte prefix plus the first 8 bytes of SHA-256 over the session's 16
  // raw bytes as the address, 02 plus the first 5 digest bytes as the MAC, and the first 24 hex
  // digits of SHA-256 over "session:epoch:generation" as the socket name.
  const std::string script =
      "import hashlib, sys, uuid\n"
      "for line in open(sys.argv[1]).read().split():\n"
      "    s, e, g = line.split(',')\n"
      "    s, g = uuid.UUID(s), uuid.UUID(g)\n"
      "    d = hashlib.sha256(s.bytes).digest()\n"
      "    n = hashlib.sha256(f'{s}:{int(e)}:{g}'.encode()).hexdigest()[:24]\n"
      "    print('fd56657264616e6f' + d[:8].hex(), '02' + d[:5].hex(), 'nic-' + n + '.sock')\n";
  std::string input;
  std::string ours;
  for (const ZuziLease& lease : leases) {
    // One comma-separated line per lease; the script splits the file on whitespace, so the
    // trailing newline yields no empty record.
    input += lease.session_id.canonical() + "," + std::to_string(lease.lease_epoch) + "," +
             lease.generation.canonical() + "\n";
    // Formatted exactly as Python's print writes its three arguments: separated by single spaces
    // and ending in a newline, so the whole output compares as one string.
    ours +=
        hex(zuzi_address(lease.session_id)) + " " + hex(zuzi_mac(lease.session_id)) + " " + lease.socket_name() + "\n";
  }
  testing::TempDir dir;
  testing::write_file(dir.path() + "/in", input);
  testing::write_file(dir.path() + "/oracle.py", script);
  // Needs python3 on the PATH; a nonzero exit fails the test and shows the script's output rather
  // than comparing it.
  const testing::CommandResult run = testing::run_command({"python3", dir.path() + "/oracle.py", dir.path() + "/in"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, ours);
}

// A valid frame from the moon of `session` with an IPv6 payload of
// `payload` bytes.
std::vector<uint8_t> frame_from(const common::Uuid& session, size_t payload) {
  // The 0xA5 fill makes payload bytes nonzero. The header sets version 6, the payload length
  // big-endian in bytes 4 and 5, the next-header byte and a hop limit of 1. Source and destination
  // addresses go at offsets 8 and 24.
  std::vector<uint8_t> packet(kIpv6HeaderSize + payload, 0xA5);
  packet[0] = 0x60;
  packet[4] = static_cast<uint8_t>(payload >> 8);
  packet[5] = static_cast<uint8_t>(payload);
  packet[6] = 58;
  packet[7] = 1;  // hop limit
  const Address from = zuzi_address(session);
  const Address to = zuzi_address(kOther);
  std::copy(from.begin(), from.end(), packet.begin() + 8);
  std::copy(to.begin(), to.end(), packet.begin() + 24);
  // The frame is 14 header bytes plus 40 + payload bytes, sent from the session's MAC to kOther's.
  // A payload of 0 gives the 54-byte smallest frame, and 1240 gives 1294 bytes.
  return encode_frame(packet, session, kOther);
}

TEST(DecodeFrame, AcceptsAndRejects) {
  struct Case {
    const char* name;
    size_t payload;
    void (*mutate)(std::vector<uint8_t>&);
    bool accepted;
  };
  // Frame offsets are the IPv6 header's plus 14. Byte 14 is the version, byte 19 the low byte of
  // the payload length and byte 21 the hop limit. Payload 1241 keeps header and length consistent
  // but reaches 1295 bytes, one past the largest accepted. Padding a 54-byte frame to 60 leaves
  // the declared length at 0, so the sizes no longer match.
  const Case cases[] = {
      {"smallest", 0, [](std::vector<uint8_t>&) {}, true},
      {"largest", 1240, [](std::vector<uint8_t>&) {}, true},
      {"broadcast destination MAC", 10, [](std::vector<uint8_t>& f) { std::fill_n(f.begin(), 6, 0xFF); }, true},
      {"53 bytes", 0, [](std::vector<uint8_t>& f) { f.pop_back(); }, false},
      {"1295 bytes, lengths consistent", 1241, [](std::vector<uint8_t>&) {}, false},
      {"source MAC first byte", 0, [](std::vector<uint8_t>& f) { f[6] ^= 0x02; }, false},
      {"source MAC last byte", 0, [](std::vector<uint8_t>& f) { f[11] ^= 0x01; }, false},
      {"another moon's MAC", 0,
       [](std::vector<uint8_t>& f) {
         const MacAddress mac = zuzi_mac(kOther);
         std::copy(mac.begin(), mac.end(), f.begin() + 6);
       },
       false},
      {"EtherType IPv4", 0, [](std::vector<uint8_t>& f) { f[12] = 0x08, f[13] = 0x00; }, false},
      {"EtherType ARP", 0, [](std::vector<uint8_t>& f) { f[12] = 0x08, f[13] = 0x06; }, false},
      {"IP version 4", 0, [](std::vector<uint8_t>& f) { f[14] = 0x45; }, false},
      {"padded to 60 bytes", 0, [](std::vector<uint8_t>& f) { f.resize(60); }, false},
      {"payload length one short", 8, [](std::vector<uint8_t>& f) { f[19] = 7; }, false},
      {"hop limit 0", 0, [](std::vector<uint8_t>& f) { f[21] = 0; }, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> frame = frame_from(kSession, c.payload);
    c.mutate(frame);
    const auto packet = decode_frame(frame, kSession);
    EXPECT_EQ(packet.has_value(), c.accepted) << c.name;
    if (!packet) continue;
    // Borrowed in place: bytes 14.. of the frame, addresses from the header.
    EXPECT_EQ(packet->bytes.data(), frame.data() + 14) << c.name;
    EXPECT_EQ(packet->bytes.size(), frame.size() - 14) << c.name;
    // Source and destination sit at IPv6 offsets 8 and 24, which become 22 and 38 in the frame.
    // Decoded views alias the frame's storage and are valid only while it lives.
    EXPECT_EQ(packet->source().data(), frame.data() + 22) << c.name;
    EXPECT_EQ(packet->destination().data(), frame.data() + 38) << c.name;
  }
}

TEST(DecodeFrame, ChecksTheMacOfTheLinksSession) {
  const std::vector<uint8_t> frame = frame_from(kSession, 0);
  EXPECT_TRUE(decode_frame(frame, kSession));
  // The frame's source MAC is kSession's, so checking it against another session's link refuses
  // the same bytes.
  EXPECT_FALSE(decode_frame(frame, kOther));
}

TEST(EncodeFrame, AddressesTheDestinationAndRoundTrips) {
  std::vector<uint8_t> packet(40, 0);
  packet[0] = 0x60;
  packet[7] = 64;
  const std::vector<uint8_t> frame = encode_frame(packet, kSession, kOther);
  // 14 Ethernet bytes plus a bare 40-byte header with no payload.
  ASSERT_EQ(frame.size(), 54u);
  const MacAddress to = zuzi_mac(kOther);
  const MacAddress from = zuzi_mac(kSession);
  EXPECT_TRUE(std::equal(to.begin(), to.end(), frame.begin()));
  EXPECT_TRUE(std::equal(from.begin(), from.end(), frame.begin() + 6));
  // EtherType 0x86DD, the IPv6 value, stored big-endian in bytes 12 and 13.
  EXPECT_EQ(frame[12], 0x86);
  EXPECT_EQ(frame[13], 0xDD);
  const auto decoded = decode_frame(frame, kSession);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(std::equal(decoded->bytes.begin(), decoded->bytes.end(), packet.begin(), packet.end()));
}

}  // namespace
}  // namespace verdanook::network
