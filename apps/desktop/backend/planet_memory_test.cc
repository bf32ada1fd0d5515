// What one large planet answer costs in memory, read from the kernel's
// count of this process's peak resident set.
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "apps/desktop/backend/fake_app_test_support.h"
#include "apps/desktop/backend/planet.h"
#include "tests/support/testing.h"

namespace verdanook::desktop {
namespace {

namespace vt = verdanook::testing;

// A field of /proc/self/status in bytes (the kernel writes kB), 0 if absent.
size_t status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}

// The answer is kept in one buffer that is never copied while it grows,
// checked and made compact where it lies, and becomes the result: no tree
// of it and no second copy, so the peak stays near the answer's size (it
// was four times that). The answer has whitespace and escapes to compact.
TEST(PlanetMemory, OneLargeAnswerCostsAboutItsSize) {
  vt::TempDir dir;
  constexpr size_t kPieces = 64 * 1024;
  const std::string piece = "\"" + std::string(1000, 'a') + "\\u0041\\n\", ";  // 1012 bytes in, 1006 kept
  {
    std::ofstream answer(dir / "answer.json", std::ios::binary);
    answer << "{\"ok\": true, \"data\": [";
    for (size_t i = 0; i < kPieces; ++i) answer << piece;
    answer << "0]}";
  }
  const size_t answer_bytes = 22 + kPieces * piece.size() + 3;
  vt::write_file(dir / "client.sh", "cat >/dev/null\nexec cat '" + (dir / "answer.json") + "'\n");
  const testing::FakeApp app({{"VERDANOOK_NODE", "/bin/sh"}, {"VERDANOOK_PLANET_CLI", dir / "client.sh"}});

  // The peak starts again from what is resident now.
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  const size_t before = status_bytes("VmRSS");
  auto data = execute(app, PlanetRequest{"GET", "/large"});
  const size_t peak = status_bytes("VmHWM");

  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->size(), 1 + kPieces * (piece.size() - 6) + 2);
  EXPECT_TRUE(data->starts_with("[\"aaa"));
  EXPECT_TRUE(data->ends_with("aaaA\\n\",0]"));
  ASSERT_GT(peak, before);
  EXPECT_LT(peak - before, answer_bytes * 3 / 2)
      << "answer " << answer_bytes << " bytes, peak grew by " << peak - before;
}

}  // namespace
}  // namespace verdanook::desktop
