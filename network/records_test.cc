/*
 * Tests that lease and route records read alike from their object and array forms, and in each
 * UUID text form and letter case. Malformed input must be refused, some cases with exact messages
 * and positions. The lease and route helpers parse text first and pass any parse error through, so
 * each case checks the whole path from text to record. The last test shows a nil value accepted by
 * the reader and refused only by RoutingTable::create.
 */
#include "network/records.h"

#include <gtest/gtest.h>

#include <string>

namespace verdanook::network {
namespace {

namespace json = common::json;

common::Uuid id(const char* text) { return *common::Uuid::parse(text); }

const common::Uuid kSession = id("00000000-0000-4000-8000-000000000001");
const common::Uuid kGeneration = id("00000000-0000-4000-8000-000000000002");
const common::Uuid kOwner = id("11111111-1111-4111-8111-111111111111");
const common::Uuid kGroup = id("99999999-9999-4999-8999-999999999999");

// A syntax error comes back from json::parse unchanged, before any record rule is applied.
json::Result<ZuziLease> lease(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return read_lease(*doc);
}

json::Result<ZuziRoute> route(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return read_route(*doc);
}

TEST(ReadLease, ObjectAndArrayFormsInEveryUuidForm) {
  const ZuziLease expected{kSession, 1, kGeneration};
  // Five writings of one lease: object form with keys in two orders, and array form using the
  // plain, braced, dashless and urn:uuid texts.
  const char* texts[] = {
      R"({"sessionId":"00000000-0000-4000-8000-000000000001","leaseEpoch":1,)"
      R"("generation":"00000000-0000-4000-8000-000000000002"})",
      // Keys in any order.
      R"({"generation":"00000000-0000-4000-8000-000000000002","leaseEpoch":1,)"
      R"("sessionId":"00000000-0000-4000-8000-000000000001"})",
      R"(["00000000000040008000000000000001",1,"{00000000-0000-4000-8000-000000000002}"])",
      R"(["urn:uuid:00000000-0000-4000-8000-000000000001",1,"urn:uuid:00000000-0000-4000-8000-000000000002"])",
      R"(["{00000000-0000-4000-8000-000000000001}",1,"00000000000040008000000000000002"])",
  };
  for (const char* text : texts) {
    const auto read = lease(text);
    ASSERT_TRUE(read) << text << ": " << read.error().message();
    EXPECT_EQ(*read, expected) << text;
    // The socket name hashes the canonical text, whatever form was read.
    EXPECT_EQ(read->socket_name(), "nic-90408f1c93204339af5e547c.sock");
  }
  // Upper-case hex and the largest uint64_t epoch. canonical() shows that the UUID is stored in
  // lower case whatever case was read.
  const auto upper = lease(R"(["ABCDEF00-0000-4000-8000-00000000000A",18446744073709551615,)"
                           R"("ABCDEF00000040008000000000000002"])");
  ASSERT_TRUE(upper) << upper.error().message();
  EXPECT_EQ(upper->session_id.canonical(), "abcdef00-0000-4000-8000-00000000000a");
  EXPECT_EQ(upper->lease_epoch, 18446744073709551615ull);
}

TEST(ReadRoute, ObjectAndArrayFormsReadAlike) {
  const ZuziRoute grouped{kSession, kOwner, 7, kGeneration, kGroup, true};
  const ZuziRoute ungrouped{kSession, kOwner, 7, kGeneration, std::nullopt, false};
  struct Case {
    const char* text;
    ZuziRoute expected;
  };
  // Grouped and ungrouped routes, each in object and array form. A route with no group and one
  // with a null group read identically.
  const Case cases[] = {
      {R"({"sessionId":"00000000-0000-4000-8000-000000000001","ownerId":"11111111-1111-4111-8111-111111111111",)"
       R"("leaseEpoch":7,"generation":"00000000-0000-4000-8000-000000000002",)"
       R"("group":"99999999-9999-4999-8999-999999999999","active":true})",
       grouped},
      {R"(["00000000-0000-4000-8000-000000000001","11111111111141118111111111111111",7,)"
       R"("00000000-0000-4000-8000-000000000002","{99999999-9999-4999-8999-999999999999}",true])",
       grouped},
      // No group: the key absent, or null, or null in the array form.
      {R"({"active":false,"sessionId":"00000000-0000-4000-8000-000000000001",)"
       R"("ownerId":"11111111-1111-4111-8111-111111111111","leaseEpoch":7,)"
       R"("generation":"00000000-0000-4000-8000-000000000002"})",
       ungrouped},
      {R"({"sessionId":"00000000-0000-4000-8000-000000000001","ownerId":"11111111-1111-4111-8111-111111111111",)"
       R"("leaseEpoch":7,"generation":"00000000-0000-4000-8000-000000000002","group":null,"active":false})",
       ungrouped},
      {R"(["00000000-0000-4000-8000-000000000001","11111111-1111-4111-8111-111111111111",7,)"
       R"("00000000-0000-4000-8000-000000000002",null,false])",
       ungrouped},
  };
  for (const Case& c : cases) {
    const auto read = route(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().message();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

TEST(ReadRecords, RefuseMalformedRecords) {
  // Each fragment is a complete key and value: s is 50 characters and g is 51. The error columns
  // below are counted from these lengths.
  const std::string s = R"("sessionId":"00000000-0000-4000-8000-000000000001")";
  const std::string g = R"("generation":"00000000-0000-4000-8000-000000000002")";
  const std::string o = R"("ownerId":"11111111-1111-4111-8111-111111111111")";
  struct Case {
    std::string text;
    std::string message;
  };
  // Positions mark the last character read. A missing key is reported at the closing brace, 1 + 50
  // + 1 + 51 + 1 = 104. A duplicate is reported at the end of the repeated key, column 79. A
  // number that is float, exponent or negative is reported at the last character of the value,
  // column 68 or 67. An extra key is reported at its closing quote, column 126.
  const Case lease_cases[] = {
      {"{" + s + R"(,"leaseEpoch":1,)" + g + R"(,"extra":1})",
       "unknown field `extra`, expected one of `sessionId`, `leaseEpoch`, `generation` at line 1 column 126"},
      {"{" + s + R"(,"leaseEpoch":1,"leaseEpoch":1,)" + g + "}", "duplicate field `leaseEpoch` at line 1 column 79"},
      {"{" + s + "," + g + "}", "missing field `leaseEpoch` at line 1 column 104"},
      {"{" + s + R"(,"leaseEpoch":1.0,)" + g + "}",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 68"},
      {"{" + s + R"(,"leaseEpoch":1e3,)" + g + "}",
       "invalid type: floating point `1e3`, expected u64 at line 1 column 68"},
      {"{" + s + R"(,"leaseEpoch":-1,)" + g + "}", "invalid value: integer `-1`, expected u64 at line 1 column 67"},
      {"{" + s + R"(,"leaseEpoch":18446744073709551616,)" + g + "}", ""},
      {"{" + s + R"(,"leaseEpoch":"1",)" + g + "}", ""},
      {R"({"sessionId":"0000000-0000-4000-8000-000000000001","leaseEpoch":1,)" + g + "}", ""},
      {R"({"sessionId":" 00000000-0000-4000-8000-000000000001","leaseEpoch":1,)" + g + "}", ""},
      {R"({"sessionId":1,"leaseEpoch":1,)" + g + "}", ""},
      {R"(["00000000-0000-4000-8000-000000000001",1])",
       "invalid length 2, expected struct ZuziLease with 3 elements at line 1 column 42"},
      {R"(["00000000-0000-4000-8000-000000000001",1,"00000000-0000-4000-8000-000000000002",4])", ""},
      {"null", ""},
      {R"("00000000-0000-4000-8000-000000000001")", ""},
  };
  for (const Case& c : lease_cases) {
    const auto read = lease(c.text);
    ASSERT_FALSE(read) << c.text;
    // An empty message means only refusal is checked, not the wording.
    if (!c.message.empty()) {
      EXPECT_EQ(read.error().message(), c.message) << c.text;
    }
  }
  const Case route_cases[] = {
      // Five values: the array form always carries the group, if only as null.
      {"[" + std::string(R"("00000000-0000-4000-8000-000000000001","11111111-1111-4111-8111-111111111111",7,)") +
           R"("00000000-0000-4000-8000-000000000002",true])",
       ""},
      {"{" + s + "," + o + R"(,"leaseEpoch":7,)" + g + R"(,"active":true,"owner":1})", ""},
      {"{" + s + "," + o + R"(,"leaseEpoch":7,)" + g + "}", ""},
      {"{" + s + "," + o + R"(,"leaseEpoch":7,)" + g + R"(,"active":1})", ""},
      {"{" + s + "," + o + R"(,"leaseEpoch":7,)" + g + R"(,"group":"x","active":true})", ""},
      {"{" + s + "," + o + R"(,"leaseEpoch":7,)" + g + R"(,"group":null,"group":null,"active":true})", ""},
  };
  for (const Case& c : route_cases) EXPECT_FALSE(route(c.text)) << c.text;
}

TEST(ReadRecords, NilValuesAreLeftToTheTable) {
  // A group that reads as nil passes the reader, as it only checks shape, but create refuses it as
  // an invalid configuration.
  const auto read = route(R"(["00000000-0000-4000-8000-000000000001","11111111-1111-4111-8111-111111111111",7,)"
                          R"("00000000-0000-4000-8000-000000000002","00000000-0000-0000-0000-000000000000",true])");
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(read->group);
  EXPECT_EQ(RoutingTable::create(kOwner, {*read}).error(), NetworkError::invalid_configuration());
}

}  // namespace
}  // namespace verdanook::network
