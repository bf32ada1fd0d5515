/*
 * Checks the crypto primitives against published test vectors where they exist, and checks keyed
 * BLAKE2s, HMAC-BLAKE2s and the KDF against the same computation run by a Python interpreter in a
 * child process. Helpers turn hex into bytes and bytes back into hex, so every comparison is
 * between hex strings and a failure prints both values. The counter-nonce test also requires the
 * caller-nonce, one-shot and reusable-context AEAD forms to give identical output, and the
 * timestamp test pins the tai64n layout.
 */
#include "network/wireguard/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex.h"
#include "network/wireguard/clock.h"
#include "tests/support/testing.h"

namespace verdanook::network::wireguard {
namespace {

// Test vectors are written in hex; a malformed one fails the test loudly.
std::vector<uint8_t> unhex(std::string_view hex) {
  auto bytes = common::from_hex(hex);
  EXPECT_TRUE(bytes) << hex;
  // A malformed string records a failure, but the test carries on with an empty vector.
  return bytes.value_or(std::vector<uint8_t>{});
}

std::string hex(Bytes b) { return common::to_hex(b); }

template <size_t N>
Secret<N> secret(std::string_view h) {
  // The bytes start zeroed, so a hex string shorter than N leaves the tail as zeros.
  Secret<N> s;
  auto v = unhex(h);
  std::copy(v.begin(), v.end(), s.bytes.begin());
  return s;
}

// Views the string's bytes without copying them, so the string must outlive the view; the literals
// and the fixed Case arrays used below do.
Bytes text(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

constexpr std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";

// Each side's public key is checked first, then both directions of the DH must give the same
// shared secret.
TEST(WireGuardCrypto, X25519Rfc7748Vectors) {
  auto alice = secret<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  auto bob = secret<32>("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
  EXPECT_EQ(hex(x25519_public(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(x25519_public(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  SymmetricKey ab, ba;
  ASSERT_TRUE(x25519(alice, x25519_public(bob), ab));
  ASSERT_TRUE(x25519(bob, x25519_public(alice), ba));
  EXPECT_EQ(hex(ab), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(hex(ba), hex(ab));
}

TEST(WireGuardCrypto, X25519RefusesLowOrderPoints) {
  auto alice = secret<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  SymmetricKey out;
  EXPECT_FALSE(x25519(alice, PublicKey{}, out));  // the zero point
  // u = 1 is another low-order point; like the zero point, it gives an all-zero shared secret,
  // which x25519 refuses.
  PublicKey one{};
  one[0] = 1;
  EXPECT_FALSE(x25519(alice, one, out));
}

TEST(WireGuardCrypto, Blake2sRfc7693Vector) {
  EXPECT_EQ(hex(hash({text("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts hash as their concatenation.
  EXPECT_EQ(hex(hash({text("a"), text(""), text("bc")})), hex(hash({text("abc")})));
}

TEST(WireGuardCrypto, ChaCha20Poly1305Rfc8439Section282) {
  auto k = unhex("80843d7cfac1582c4b10a3d91a15ca33626c820eb794b6c91c3c1e49eaad21a3");
  auto nonce = unhex("070000004041424344454647");
  auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::vector<uint8_t> out(kSunscreen.size() + kTagSize);
  chacha20_poly1305_seal(k, nonce, text(kSunscreen), ad, out.data());
  EXPECT_EQ(
      hex(out),
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
      "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
      "86cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  std::vector<uint8_t> back(kSunscreen.size());
  ASSERT_TRUE(chacha20_poly1305_open(k, nonce, out, ad, back.data()));
  EXPECT_EQ(std::string(back.begin(), back.end()), kSunscreen);
  // Flipping one ciphertext bit must make open fail its tag check.
  out[5] ^= 1;
  EXPECT_FALSE(chacha20_poly1305_open(k, nonce, out, ad, back.data()));
}

// The counter forms: nonce = 4 zero bytes ‖ counter little-endian; the
// reusable context must agree with the one-shot form for every counter.
TEST(WireGuardCrypto, ChaCha20Poly1305CounterNonceAndReusedContext) {
  // The contexts are keyed once, outside the loop, so each later counter runs on contexts already
  // used for earlier ones.
  auto k = secret<32>("80843d7cfac1582c4b10a3d91a15ca33626c820eb794b6c91c3c1e49eaad21a3");
  AeadContext enc(k, true), dec(k, false);
  for (uint64_t counter : {uint64_t{0}, uint64_t{1}, uint64_t{0x0102030405060708}}) {
    std::vector<uint8_t> nonce = {0, 0, 0, 0};
    // Worked example: counter 0x0102030405060708 gives the nonce 00 00 00 00 08 07 06 05 04 03 02
    // 01.
    for (int i = 0; i < 8; ++i) nonce.push_back(static_cast<uint8_t>(counter >> (8 * i)));
    std::vector<uint8_t> a(kSunscreen.size() + kTagSize), b(a.size()), c(a.size());
    chacha20_poly1305_seal(k, nonce, text(kSunscreen), {}, a.data());
    aead_seal(k, counter, text(kSunscreen), {}, b.data());
    enc.seal(counter, text(kSunscreen), c.data());
    EXPECT_EQ(hex(a), hex(b));
    EXPECT_EQ(hex(a), hex(c));
    std::vector<uint8_t> back(kSunscreen.size());
    ASSERT_TRUE(dec.open(counter, c, back.data()));
    EXPECT_EQ(std::string(back.begin(), back.end()), kSunscreen);
    // A different counter is a different nonce, so the same ciphertext must fail its tag.
    EXPECT_FALSE(dec.open(counter + 1, c, back.data()));
  }
}

TEST(WireGuardCrypto, XChaCha20Poly1305DraftVector) {
  auto k = unhex("80843d7cfac1582c4b10a3d91a15ca33626c820eb794b6c91c3c1e49eaad21a3");
  auto nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::vector<uint8_t> out(kSunscreen.size() + kTagSize);
  xaead_seal(k, nonce, text(kSunscreen), ad, out.data());
  EXPECT_EQ(
      hex(out),
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54"
      "c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f6"
      "15c68b13b52e"
      "c0875924c1c7987947deafd8780acf49");
  std::vector<uint8_t> back(kSunscreen.size());
  ASSERT_TRUE(xaead_open(k, nonce, out, ad, back.data()));
  // Flips the top bit of the last tag byte; open must then fail.
  out.back() ^= 0x80;
  EXPECT_FALSE(xaead_open(k, nonce, out, ad, back.data()));
}

// Runs a Python program and returns its standard output with trailing newlines removed; a nonzero
// exit status fails the test and shows the output.
std::string python(const std::string& program) {
  auto r = testing::run_command({"python3", "-c", program});
  EXPECT_EQ(r.status, 0) << r.output;
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

// Neither keyed BLAKE2s-128 nor HMAC-BLAKE2s has published vectors; Python's
// hashlib and hmac are the independent implementation.
TEST(WireGuardCrypto, KeyedBlake2sAndHmacAgreeWithPython) {
  struct Case {
    std::string key_hex;
    std::string message;
  };
  // Keys of 32, 16 and 1 bytes. The 116-byte message is as long as the part of an initiation that
  // mac1 covers.
  const Case cases[] = {
      {std::string(64, 'a'), ""},
      {"000102030405060708090a0b0c0d0e0f", "a cookie-keyed mac2"},
      {"ff", std::string(200, 'x')},  // message past one 64-byte block
      {hex(hash({text("mac1----")})), std::string(116, 'm')},
  };
  // One interpreter for every case: starting Python is the slow part.
  std::string program = "import hashlib,hmac\n";
  std::string ours;
  for (const Case& c : cases) {
    auto k = unhex(c.key_hex);
    // Key and message both reach Python as hex, so arbitrary bytes survive the quoting.
    std::string m = "bytes.fromhex('" + hex(text(c.message)) + "')", key = "bytes.fromhex('" + c.key_hex + "')";
    // Each case prints two lines, the 16-byte keyed digest and then the HMAC, in the same order as
    // the lines appended to ours.
    program += "print(hashlib.blake2s(" + m + ",key=" + key + ",digest_size=16).hexdigest())\n";
    program += "print(hmac.new(" + key + "," + m + ",'blake2s').hexdigest())\n";
    uint8_t out[32];
    hmac(k, {text(c.message)}, out);
    ours += hex(mac(k, text(c.message))) + "\n" + hex(Bytes(out, 32)) + "\n";
  }
  // Drops the final newline, to match python(), which strips it from its output.
  ours.pop_back();
  EXPECT_EQ(ours, python(program));
}

// KDF as the Noise framework defines it, written out with Python's hmac.
TEST(WireGuardCrypto, KdfAgreesWithPython) {
  auto ck = unhex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  auto input = text("input keying material");
  std::array<uint8_t, 32> t1, t2, t3;
  // Asking for three outputs runs the whole chain, since each later output feeds the previous one
  // into its HMAC.
  kdf(ck, input, {t1.data(), t2.data(), t3.data()});
  std::string expected = python(
      "import hmac\n"
      "h=lambda k,m: hmac.new(k,m,'blake2s').digest()\n"
      "p=h(bytes.fromhex('" +
      hex(ck) +
      "'),b'input keying material')\n"
      "t1=h(p,b'\\x01');t2=h(p,t1+b'\\x02');t3=h(p,t2+b'\\x03')\n"
      "print((t1+t2+t3).hex())");
  EXPECT_EQ(hex(t1) + hex(t2) + hex(t3), expected);
}

TEST(WireGuardCrypto, Tai64nLayoutAndOrder) {
  // The low 24 bits of the nanoseconds are cleared: the stamp moves in
  // steps of 2^24 ns and says nothing finer about our clock.
  struct Case {
    uint64_t unix_nanos;
    const char* stamp;
  };
  // Worked example: 999'999'999 ns is 59 × 2^24 plus a remainder, so the nanosecond field holds 59
  // × 2^24 = 0x3b000000. Likewise 123'456'789 gives 7 × 2^24, shown as 07000000. The last four
  // bytes are big-endian, as 16'777'216 appearing as 01000000 shows.
  for (const Case& c : {
           Case{0, "400000000000000a00000000"},
           Case{16'777'215, "400000000000000a00000000"},
           Case{16'777'216, "400000000000000a01000000"},
           Case{999'999'999, "400000000000000a3b000000"},
           Case{1'700'000'000'123'456'789ULL, "400000006553f10a07000000"},
       }) {
    EXPECT_EQ(hex(tai64n(c.unix_nanos)), c.stamp) << c.unix_nanos;
  }
  // Byte order is time order, which is what the responder compares.
  EXPECT_LT(hex(tai64n(1'999'999'999)), hex(tai64n(2'000'000'000)));
}

// Inputs of different lengths compare unequal; they are not refused.
TEST(WireGuardCrypto, EqualCtComparesLengthAndBytes) {
  std::vector<uint8_t> a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4}, d = {1, 2};
  EXPECT_TRUE(equal_ct(a, b));
  EXPECT_FALSE(equal_ct(a, c));
  EXPECT_FALSE(equal_ct(a, d));
}

}  // namespace
}  // namespace verdanook::network::wireguard
