#include "guest/sandbox_request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace verdanook::guest::sandbox {
namespace {

struct RequestCase {
  std::string received;  // what the client sent before waiting
  std::optional<Operation> operation;  // nullopt: the read error
};

TEST(SandboxRequest, Table) {
  const RequestCase cases[] = {
      {"status\n", Operation::Status},
      {"start\n", Operation::Start},
      {"stop\n", Operation::Stop},
      {"status", Operation::Status},  // end of input without a line feed
      {" status\r\n", Operation::Status},
      {"\t\vstop \f\n", Operation::Stop},
      {"\xc2\xa0status\xe3\x80\x80\n", Operation::Status},  // U+00A0, U+3000 are white space
      {"\xc2\x85start\n", Operation::Start},                // U+0085 too
      {"\xe2\x80\x8bstatus\n", Operation::Unknown},        // U+200B is not
      {"STATUS\n", Operation::Unknown},
      {"Start\n", Operation::Unknown},
      {"\n", Operation::Unknown},
      {"", Operation::Unknown},
      {"status now\n", Operation::Unknown},
      {"status\nstop\n", Operation::Status},  // only the first line counts
      {"stop\n\xff", Operation::Stop},         // bytes after the line are never read
      {std::string(27, ' ') + "start\n", Operation::Start},         // 33 bytes: cut before the line feed
      {std::string(33, 'a'), Operation::Unknown},                    // 33 bytes without a line feed
      {std::string(27, ' ') + "status", Operation::Unknown},         // cut inside the word
      {std::string(26, ' ') + "status", Operation::Status},          // exactly 32 bytes
      {"\xff\n", std::nullopt},
      {"stat\xc3\n", std::nullopt},
      {std::string(31, ' ') + "\xc3\xa9", std::nullopt},  // a character cut at byte 32
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.received));
    auto op = decode_request(request_window(c.received));
    if (!c.operation) {
      ASSERT_FALSE(op.has_value());
      EXPECT_EQ(op.error().text, "stream did not contain valid UTF-8");
    } else {
      ASSERT_TRUE(op.has_value());
      EXPECT_EQ(*op, *c.operation);
    }
  }
}

TEST(SandboxRequest, WindowStopsAtTheFirstLineFeedOrAt32Bytes) {
  EXPECT_EQ(request_window("ab\ncd\n"), "ab\n");
  EXPECT_EQ(request_window(std::string(40, 'x')), std::string(32, 'x'));
  EXPECT_EQ(request_window(std::string(31, 'x') + "\nyy"), std::string(31, 'x') + "\n");
  EXPECT_EQ(request_window(std::string(32, 'x') + "\n"), std::string(32, 'x'));
}

TEST(SandboxRequest, StatusReplyIsCompactOrderedJsonWithLossyDiagnostic) {
  EXPECT_EQ(status_reply("", false), "{\"diagnostic\":\"\",\"running\":false}\n");
  EXPECT_EQ(status_reply("a\"b\\c\n\x01/\x7f", true),
            "{\"diagnostic\":\"a\\\"b\\\\c\\n\\u0001/\x7f\",\"running\":true}\n");
  // A character cut at the front, and an invalid byte, each become U+FFFD.
  EXPECT_EQ(status_reply("\xa9tail\xff", false),
            "{\"diagnostic\":\"\xef\xbf\xbdtail\xef\xbf\xbd\",\"running\":false}\n");
  EXPECT_EQ(kUnknownOperationReply.size(), 38u);
}

// Every line splitter sees one line: U+0085, U+2028 and U+2029 are escaped
// (and read back as the same characters); other text stays as it is.
TEST(SandboxRequest, StatusReplyEscapesLineSeparators) {
  const std::string diagnostic =
      "a\xC2\x85"
      "b\xE2\x80\xA8"
      "c\xE2\x80\xA9"
      "d\xC2\x86\xE2\x80\xAA";
  std::string reply = status_reply(diagnostic, true);
  EXPECT_EQ(reply, "{\"diagnostic\":\"a\\u0085b\\u2028c\\u2029d\xC2\x86\xE2\x80\xAA\",\"running\":true}\n");
  EXPECT_EQ(nlohmann::json::parse(reply)["diagnostic"], diagnostic);
}

}  // namespace
}  // namespace verdanook::guest::sandbox
