#include "common/thread_name.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace verdanook::common {
namespace {

TEST(ThreadName, CutTo15Bytes) {
  const struct {
    std::string name, expected;
  } cases[] = {
      {"", ""},
      {"planet", "planet"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"tw-0123456789abcdef", "tw-0123456789ab"},
      // é is two bytes at 14 and 15: cut before it, not through it.
      {"abcdefghijklmn\xC3\xA9z", "abcdefghijklmn"},
      {"abcdefghijklm\xC3\xA9z", "abcdefghijklm\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(thread_name_prefix(c.name), c.expected) << c.name;
}

// A long name is set cut, rather than refused.
TEST(ThreadName, LongNameIsSetCut) {
  std::string seen;
  std::thread t([&seen] {
    set_thread_name("semantic-worker-0123456789");
    char buf[64] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) seen = buf;
  });
  t.join();
  EXPECT_EQ(seen, "semantic-worker");
}

}  // namespace
}  // namespace verdanook::common
