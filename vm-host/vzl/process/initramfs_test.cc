/*
 * Tests read_initramfs against archives built in memory: member writes one newc member, trailer
 * closes an archive, and gzip compresses. It checks every entry kind in plain, compressed and
 * two-member gzip form. It also runs a table of escaping or broken inputs, each of which must fail
 * with the "initramfs: " prefix. The last test reads the test moon's built archive from disk.
 */
#include "vm-host/vzl/process/initramfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <zlib.h>

#include <cstdio>

#include "common/file_read.h"
#include "tests/support/testing.h"

namespace verdanook::vzl::process {
namespace {

// One newc member, as cpio -H newc writes it.
std::string member(std::string_view name, uint32_t mode, std::string_view data, uint32_t rmajor = 0,
                   uint32_t rminor = 0) {
  // Room for the 110 header characters plus snprintf's terminating zero.
  char header[111];
  // In newc order: ino 1, mode, uid 0, gid 0, nlink 1, mtime 0, file size, devmajor 0, devminor 0,
  // rdev major and minor, name size counting its zero, and check 0.
  std::snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1u, mode, 0u, 0u,
                1u, 0u, static_cast<unsigned>(data.size()), 0u, 0u, rmajor, rminor,
                static_cast<unsigned>(name.size() + 1), 0u);
  // Keeps the 110 characters and drops snprintf's terminator.
  std::string out(header, 110);
  out += name;
  out += '\0';
  while (out.size() % 4) out += '\0';
  out += data;
  while (out.size() % 4) out += '\0';
  return out;
}

// Mode 0 works because the reader drops a trailer by its name before it looks at the file type.
std::string trailer() { return member("TRAILER!!!", 0, ""); }

std::string gzip(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is large enough for the whole output to come from the single Z_FINISH call below.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Initramfs, ReadsEveryKindPlainAndCompressed) {
  std::string archive = member(".", S_IFDIR | 0755, "") + member("bin", S_IFDIR | 0755, "") +
                        member("bin/hello", S_IFREG | 0755, "#!/bin/sh\necho hi\n") +
                        member("./bin/sh", S_IFLNK | 0777, "busybox") + member("dev/null", S_IFCHR | 0666, "", 1, 3) +
                        trailer();
  // The third input adds a second gzip member holding "x" and its own trailer, giving 6 entries.
  // This is why the size is checked with GE and not EQ.
  for (const std::string& bytes :
       {archive, gzip(archive), gzip(archive) + gzip(member("x", S_IFREG | 0644, "y") + trailer())}) {
    auto entries = read_initramfs(bytes);
    ASSERT_TRUE(entries) << entries.error().text;
    ASSERT_GE(entries->size(), 5u);
    const auto& e = *entries;
    // The "." member becomes the root, which has an empty name.
    EXPECT_EQ(e[0].name, "");
    EXPECT_EQ(e[2].parent, "bin");
    EXPECT_EQ(e[2].name, "hello");
    EXPECT_EQ(e[2].data, "#!/bin/sh\necho hi\n");
    EXPECT_EQ(e[2].mode, S_IFREG | 0755u);
    // The "./" prefix of "./bin/sh" is stripped before the path is split.
    EXPECT_EQ(e[3].name, "sh");
    EXPECT_EQ(e[3].data, "busybox");
    EXPECT_EQ(e[4].rdev, makedev(1, 3));
  }
  // The final entry must come from the second gzip member, which shows that inflating continued
  // past the first.
  EXPECT_EQ(read_initramfs(gzip(archive) + gzip(member("x", S_IFREG | 0644, "y") + trailer()))->back().data, "y");
}

TEST(Initramfs, RefusesWhatCouldLeaveTheRootOrIsBroken) {
  const std::string good = member("a", S_IFREG | 0644, "data");
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"dot-dot", member("../etc/passwd", S_IFREG | 0644, "x") + trailer()},
      {"inner dot-dot", member("a/../../b", S_IFREG | 0644, "x") + trailer()},
      {"empty component", member("a//b", S_IFREG | 0644, "x") + trailer()},
      {"old binary cpio", std::string("\xc7\x71", 2) + std::string(200, 'x')},
      {"truncated header", good.substr(0, 60)},
      {"truncated data", good.substr(0, 113)},
      {"bad hex", "070701ZZZZZZZZ" + good.substr(14)},
      {"empty link target", member("l", S_IFLNK | 0777, "") + trailer()},
      {"root not a directory", member(".", S_IFREG | 0644, "") + trailer()},
      {"nothing", ""},
      {"broken gzip", gzip(good + trailer()).substr(0, 20)},
  };
  for (const Case& c : cases) {
    auto entries = read_initramfs(c.bytes);
    EXPECT_FALSE(entries) << c.what;
    if (!entries) {
      // The prefix is checked only on failure, since a result that wrongly succeeded has no error
      // to read.
      EXPECT_TRUE(entries.error().text.starts_with("initramfs: ")) << c.what;
    }
  }
}

TEST(Initramfs, TheTestMoonsArchiveHoldsInitAndTheGuestPrograms) {
  auto bytes = common::read_regular_file(testing::binary_dir() + "/test-moon/initramfs.cpio", kMaxInitramfsBytes);
  ASSERT_TRUE(bytes) << bytes.error().text;
  auto entries = read_initramfs(*bytes);
  ASSERT_TRUE(entries) << entries.error().text;
  // A linear search for an entry by its parent and name.
  auto has = [&](std::string_view parent, std::string_view name) {
    for (const auto& e : *entries)
      if (e.parent == parent && e.name == name) return true;
    return false;
  };
  EXPECT_TRUE(has("", "init"));
  EXPECT_TRUE(has("bin", "busybox"));
  EXPECT_TRUE(has("usr/bin", "verdanook-zuzi-uds"));
  EXPECT_TRUE(has("usr/bin", "verdanook-sandbox"));
}

}  // namespace
}  // namespace verdanook::vzl::process
