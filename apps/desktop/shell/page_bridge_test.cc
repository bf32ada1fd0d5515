/*
 * Table tests for the origin and command id checks, plus the exact scripts delivery_script must
 * produce, including payloads that try to end the call early and texts that are not UTF-8.
 */
#include "apps/desktop/shell/page_bridge.h"

#include <gtest/gtest.h>

#include <string>

namespace verdanook::desktop::shell {
namespace {

TEST(PageBridge, OnlyTheAppsOwnOriginCounts) {
  struct Case {
    std::string_view uri;
    bool app;
  };
  const Case cases[] = {
      {"verdanook://localhost/index.html", true},
      {"verdanook://localhost/", true},
      {"verdanook://localhost/assets/x.js?q#f", true},
      {"verdanook://localhost", false},  // no path: never what the view shows
      {"verdanook://localhost.attacker.example/", false},
      {"verdanook://localhost:8080/", false},
      {"verdanook://user@localhost/", false},
      {"verdanook://other/", false},
      {"http://localhost/", false},
      {"https://verdanook://localhost/", false},
      {"about:blank", false},
      {"data:text/html,verdanook://localhost/", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_app_uri(c.uri), c.app) << c.uri;
}

TEST(PageBridge, CommandIdsAreShortWordsOnly) {
  struct Case {
    std::string_view id;
    bool valid;
  };
  // One byte on either side of the 64-byte limit.
  const std::string longest(kMaxCommandIdBytes, 'a');
  const std::string too_long(kMaxCommandIdBytes + 1, 'a');
  const Case cases[] = {
      {"0f3a9c1d2e4b5a67-1", true},
      {"A_z-9", true},
      {longest, true},
      {too_long, false},
      {"", false},
      {"a b", false},
      {"a\"); alert(1); (\"", false},
      {std::string_view("a\0b", 3), false},
      {"\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_command_id(c.id), c.valid) << c.id;
}

TEST(PageBridge, EventsReachThePageAsDataNeverAsCode) {
  // The quotes come out escaped twice: once inside the payload's own JSON, once when the whole
  // payload is wrapped as a string literal; "</script>" passes through unchanged.
  auto script = delivery_script("terminal://output", R"({"text":"\"); alert(1); (\"","x":"</script>"})");
  ASSERT_TRUE(script.has_value()) << script.error();
  EXPECT_EQ(*script,
            R"(window.__VERDANOOK_IPC__.deliver("terminal://output", JSON.parse("{\"text\":\"\\\"); alert(1); )"
            R"((\\\"\",\"x\":\"</script>\"}")))");
  // A payload that closes the call early stays one string argument.
  auto hostile = delivery_script("e", "1)); fetch('http://x'); ((1");
  ASSERT_TRUE(hostile.has_value());
  EXPECT_EQ(*hostile, R"(window.__VERDANOOK_IPC__.deliver("e", JSON.parse("1)); fetch('http://x'); ((1")))");

  // The error names which argument failed and gives the writer's byte index; index 1 because byte
  // 0 is the opening quote.
  EXPECT_EQ(delivery_script("e", "\"\xff\"").error(), "event payload: invalid UTF-8 byte at index 1: 0xFF");
  EXPECT_EQ(delivery_script("\xc3", "null").error(), "event name: invalid UTF-8 byte at index 0: 0xC3");
}

}  // namespace
}  // namespace verdanook::desktop::shell
