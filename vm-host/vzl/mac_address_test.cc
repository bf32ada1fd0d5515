/*
 * Checks that MACAddress::parse accepts six two-digit groups in either letter case. It must reject
 * wrong group counts, widths, separators, digits, padding and empty text. Parsing must keep the
 * bytes, and string() must write them back in lower case.
 */
#include "vm-host/vzl/mac_address.h"

#include <gtest/gtest.h>

namespace verdanook::vzl {
namespace {

TEST(MACAddress, ParsesSixGroupsOfTwoHexDigitsOnly) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"02:86:a4:27:75:7a", true},
      {"02:86:A4:27:75:7A", true},
      {"ff:ff:ff:ff:ff:ff", true},
      {"02:86:a4:27:75", false},        // five groups
      {"02:86:a4:27:75:7a:01", false},  // seven
      {"2:0:0:0:0:0", false},           // one digit per group
      {"02-86-a4-27-75-7a", false},
      {"02:86:a4:27:75:7g", false},
      {"02:86:a4:27:75:7a ", false},
      {" 02:86:a4:27:75:7a", false},
      {"0286a427757a", false},
      {"02:86:a4:27:75:+a", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The text is streamed so that a failing case names itself.
    EXPECT_EQ(MACAddress::parse(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(MACAddress, KeepsTheBytesAndWritesLowerCase) {
  const auto mac = MACAddress::parse("02:86:A4:27:75:7A");
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->bytes(), (std::array<uint8_t, 6>{0x02, 0x86, 0xa4, 0x27, 0x75, 0x7a}));
  EXPECT_EQ(mac->string(), "02:86:a4:27:75:7a");
}

}  // namespace
}  // namespace verdanook::vzl
