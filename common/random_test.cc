#include "common/random.h"

#include <gtest/gtest.h>

#include <set>

namespace verdanook::common {
namespace {

TEST(RandomAlnum, LengthAndAlphabet) {
  for (size_t n : {0, 1, 31, 32, 33, 1000}) EXPECT_EQ(random_alnum(n).size(), n);
  // 20000 draws miss one of 62 equally likely characters with odds near e^-320.
  const std::string s = random_alnum(20000);
  std::set<char> seen(s.begin(), s.end());
  std::string expected;
  for (char c = '0'; c <= '9'; ++c) expected += c;
  for (char c = 'A'; c <= 'Z'; ++c) expected += c;
  for (char c = 'a'; c <= 'z'; ++c) expected += c;
  EXPECT_EQ(std::string(seen.begin(), seen.end()), expected);
}

// Larger than getentropy's 256-byte limit, so the chunking is used.
TEST(FillRandom, FillsEveryChunk) {
  std::string buffer(1000, '\0');
  fill_random(buffer.data(), buffer.size());
  // Ten zero bytes in a row come up by chance with odds of 2^-80.
  for (size_t at = 0; at + 10 <= buffer.size(); at += 10) {
    EXPECT_LT(buffer.find_first_not_of('\0', at), at + 10) << at;
  }
}

}  // namespace
}  // namespace verdanook::common
