#include "vm-host/vzl/process/moon_ids.h"

#include <gtest/gtest.h>

namespace verdanook::vzl::process {
namespace {

TEST(MoonIds, TakesRootsFirstRangeLargeEnough) {
  struct Case {
    const char* file;
    std::optional<uint32_t> base;
  } cases[] = {
      {"", std::nullopt},
      {"alice:100000:65536\n", std::nullopt},
      {"root:200000:65536\n", 200000},
      {"0:300000:65536", 300000},
      {"alice:100000:65536\nroot:165536:65536\nroot:400000:65536\n", 165536},
      {"root:200000:1000\nroot:500000:70000\n", 500000},
      {"root:0:65536\n", std::nullopt},              // would hold the host's root
      {"root:4294901760:65536\n", std::nullopt},     // would reach the "no id" id
      {"root:x:65536\nroot:200000\nroot::\n", std::nullopt},
      {"rooted:200000:65536\n", std::nullopt},
      {"root:200000:65536:extra\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(subordinate_base(c.file, "root", 0), c.base) << c.file;
  }
}

}  // namespace
}  // namespace verdanook::vzl::process
