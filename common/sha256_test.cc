#include "common/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "common/hex.h"

namespace verdanook::common {
namespace {

// FIPS 180-2 vectors, plus block-boundary lengths whose digests the one-shot
// and the incremental form must agree on however the input is cut.
TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_hex(sha256(c.input)), c.digest);
    Sha256 hash;
    for (size_t i = 0; i < c.input.size(); i += 4093) hash.update(std::string_view(c.input).substr(i, 4093));
    EXPECT_EQ(to_hex(hash.finish()), c.digest);
  }
}

TEST(Sha256, IncrementalMatchesOneShotAtEverySplit) {
  std::string input;
  for (int i = 0; i < 130; ++i) input += static_cast<char>(i * 7);
  const Sha256Digest whole = sha256(input);
  for (size_t cut = 0; cut <= input.size(); ++cut) {
    Sha256 hash;
    hash.update(input.data(), cut);
    hash.update(nullptr, 0);  // an empty update changes nothing
    hash.update(input.data() + cut, input.size() - cut);
    ASSERT_EQ(hash.finish(), whole) << cut;
  }
}

}  // namespace
}  // namespace verdanook::common
