#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace verdanook::common {
namespace {

using namespace std::string_literals;

TEST(ReadRegularFile, AcceptsRegularFilesUpToTheLimit) {
  testing::TempDir dir;
  testing::write_file(dir / "empty", "");
  testing::write_file(dir / "at", std::string(10, 'a'));
  ASSERT_EQ(::symlink((dir / "at").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(read_regular_file(dir / "empty", 10), "");
  EXPECT_EQ(read_regular_file(dir / "at", 10), std::string(10, 'a'));
  EXPECT_EQ(read_regular_file(dir / "link", 10), std::string(10, 'a'));  // links are followed
  // Bigger than one read buffer.
  testing::write_file(dir / "big", std::string(200000, 'b'));
  EXPECT_EQ(read_regular_file(dir / "big", 200000), std::string(200000, 'b'));
}

TEST(ReadRegularFile, RefusesWhatIsNoRegularFileOrTooLarge) {
  testing::TempDir dir;
  testing::write_file(dir / "over", std::string(11, 'a'));
  testing::make_dirs(dir / "folder");
  // A FIFO with no writer would block a blocking open forever.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string too_large = std::string(kFileTooLarge) + "10 bytes";
  struct Case {
    std::string path;
    int code;          // errno, or 0 for an own text
    std::string text;  // the own text
  } cases[] = {
      {dir / "over", 0, too_large},
      {"/dev/zero", 0, std::string(kNotRegularFile)},  // endless: would exhaust memory
      {dir / "fifo", 0, std::string(kNotRegularFile)},
      {dir / "folder", 0, std::string(kNotRegularFile)},
      {dir / "missing", ENOENT, ""},
      {dir / "over\0x"s, EINVAL, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = read_regular_file(c.path, 10);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code, c.code);
    EXPECT_EQ(read.error().text, c.text);
    // Every failure names the path, but one that holds NUL.
    if (c.code != EINVAL) {
      EXPECT_EQ(read.error().path, c.path);
    }
  }
}

// A stream has no size to check first: it is refused once it passes the
// limit, and what it sends up to the limit is read whole.
TEST(ReadAtMost, StreamsUpToTheLimitAndNoFurther) {
  struct Case {
    size_t sent;
    bool accepted;
  };
  for (const Case c : {Case{0, true}, Case{100, true}, Case{101, false}, Case{60000, false}}) {
    SCOPED_TRACE(c.sent);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string sent(c.sent, 's');
    ASSERT_EQ(::write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    ::close(fds[1]);
    auto got = read_at_most(fds[0], 100);
    ::close(fds[0]);
    if (c.accepted) {
      EXPECT_EQ(got, sent);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "File is larger than the limit of 100 bytes");
    }
  }
}

// A stream longer than one read, with and without a limit, arrives whole.
TEST(ReadAtMost, LongStreamsArriveWhole) {
  for (const uint64_t limit : {uint64_t{300000}, uint64_t{1} << 40, UINT64_MAX}) {
    SCOPED_TRACE(limit);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string sent(300000, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    std::thread writer([&] {
      size_t done = 0;
      while (done < sent.size()) {
        ssize_t n = ::write(fds[1], sent.data() + done, sent.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fds[1]);
    });
    auto got = read_at_most(fds[0], limit);
    writer.join();
    ::close(fds[0]);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(*got == sent);
  }
}

}  // namespace
}  // namespace verdanook::common
