/*
 * Checks the writer's output bytes directly: every header field for a sample name and size, the
 * switch from octal to base 256 at 2^33, block padding with the two-block end marker, and the
 * failure on a short source. Header fields are compared as raw byte ranges, against a checksum
 * recomputed here.
 */
#include "workspace/tar_writer.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/string_sink.h"

namespace verdanook::workspace {
namespace {

std::string bytes_of(const std::array<char, 512>& h, size_t offset, size_t size) {
  return std::string(h.data() + offset, size);
}

unsigned checksum_of(std::array<char, 512> h) {
  // Offsets 148 to 155 are the checksum field, counted as spaces just as the writer counts them.
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  return sum;
}

TEST(TarWriterTest, HeaderHoldsOnlyNameModeSizeChecksumTypeAndGnuMagic) {
  const std::string name = "objects/" + std::string(64, 'a');
  const auto h = TarWriter::header(name, 3);
  struct Field {
    const char* what;
    size_t offset, size;
    std::string expected;
  };
  char checksum[8];
  // The buffer of 8 takes six digits and a NUL; only the six digits are compared, followed by the
  // NUL and space the writer leaves.
  std::snprintf(checksum, sizeof checksum, "%06o", checksum_of(h));
  const Field fields[] = {
      {"name", 0, 100, name + std::string(100 - name.size(), '\0')},
      {"mode", 100, 8, std::string("0000600\0", 8)},
      {"uid, gid", 108, 16, std::string(16, '\0')},
      {"size", 124, 12, std::string("00000000003\0", 12)},
      {"mtime", 136, 12, std::string(12, '\0')},
      {"checksum", 148, 8, std::string(checksum, 6) + std::string("\0 ", 2)},
      {"type", 156, 1, "0"},
      {"link name", 157, 100, std::string(100, '\0')},
      {"magic and version", 257, 8, std::string("ustar  \0", 8)},
      {"the rest", 265, 512 - 265, std::string(512 - 265, '\0')},
  };
  for (const Field& f : fields) EXPECT_EQ(bytes_of(h, f.offset, f.size), f.expected) << f.what;
}

TEST(TarWriterTest, SizesPastElevenOctalDigitsAreBase256) {
  struct Case {
    uint64_t size;
    std::string expected;
  };
  // Sizes on both sides of kMaxOctalSize, plus UINT64_MAX, whose eight 0xFF bytes follow the
  // marker and three zero bytes.
  const Case cases[] = {
      {(uint64_t{1} << 33) - 1, std::string("77777777777\0", 12)},
      {uint64_t{1} << 33, std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12)},
      {UINT64_MAX, std::string("\x80\0\0\0", 4) + std::string(8, '\xff')},
  };
  for (const Case& c : cases) EXPECT_EQ(bytes_of(TarWriter::header("f", c.size), 124, 12), c.expected) << c.size;
}

TEST(TarWriterTest, PadsDataToWholeBlocksAndEndsWithTwoZeroBlocks) {
  testing::StringSink sink;
  TarWriter writer(sink);
  ASSERT_TRUE(writer.add("a", std::string(513, 'x')));
  ASSERT_TRUE(writer.add("b", ""));
  ASSERT_TRUE(writer.finish());
  // For 513 bytes, one header plus two data blocks; for the empty entry, a header alone; then two
  // zero blocks, so 512 + 1024 + 512 + 1024.
  ASSERT_EQ(sink.bytes.size(), 512 + 1024 + 512 + 1024);
  EXPECT_EQ(sink.bytes.substr(512 + 513, 511), std::string(511, '\0'));
  EXPECT_EQ(sink.bytes.substr(sink.bytes.size() - 1024), std::string(1024, '\0'));
}

TEST(TarWriterTest, SourceEndingEarlyFails) {
  testing::StringSink sink;
  TarWriter writer(sink);
  common::BytesReader source("abc");
  // The source holds three bytes where four are promised, so add fails when it reads zero bytes.
  EXPECT_FALSE(writer.add("a", 4, source));
}

}  // namespace
}  // namespace verdanook::workspace
