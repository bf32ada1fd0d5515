/*
 * Checks SessionRecord::from_json against a table of session.json texts, each made by editing one
 * valid default document, and checks HostId parsing and display. Json keeps its members as ordered
 * key and raw-text pairs, so a case can drop a key, repeat one, reorder a tag, put in malformed
 * values or add text after the object, exactly as written. The parameterized Reads test expects
 * one of two results: a successful read, checked by an optional callback, or a failure whose
 * message holds a given fragment and a " at line " position. Two standalone tests pin one exact
 * message with its byte column, and show that a HostId keeps its text.
 */
#include "core/session.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace verdanook::core {
namespace {

// Canonical lowercase hyphenated form; the Id* cases read other spellings and expect canonical()
// to give back exactly this text.
constexpr const char* kId = "0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f70";
// 64 hex digits, the hex length of a SHA-256 digest; used as the default baseline.
const std::string kHex(64, 'a');

// A session.json built from the valid default with some members changed.
class Json {
 public:
  // Every required key appears once, so a case that drops or sets one key leaves all the others
  // valid; the owner "host-A" is what AllKeys checks.
  Json() {
    members_ = {{"schema_version", "1"},
                {"id", quoted(kId)},
                {"origin_host", "\"host-A\""},
                {"origin", "\"/home/u/project\""},
                {"baseline", quoted(kHex)},
                {"epoch", "4"},
                {"phase", R"({"phase":"active","owner":"host-A"})"},
                {"presentation", "\"terminal\""}};
  }
  static std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }
  // Replaces the raw text of every member with this key and adds nothing when the key is absent,
  // so setting a dropped key does nothing; the raw text goes in unescaped and unchecked.
  Json& set(const std::string& key, std::string raw) {
    for (auto& m : members_) {
      if (m.first == key) m.second = std::move(raw);
    }
    return *this;
  }
  Json& drop(const std::string& key) {
    std::erase_if(members_, [&](const auto& m) { return m.first == key; });
    return *this;
  }
  // Appends even when the key is already present, which is how duplicate-field cases such as
  // DuplicateIdSameValue are built.
  Json& add(std::string key, std::string raw) {
    members_.emplace_back(std::move(key), std::move(raw));
    return *this;
  }
  // Text placed after the closing brace, for the trailing-input cases.
  Json& after(std::string tail) {
    tail_ = std::move(tail);
    return *this;
  }
  // Members come out in their stored order with no spaces, e.g.
  // {"schema_version":1,"id":"...",...}, followed by any tail.
  std::string text() const {
    std::string out = "{";
    for (size_t i = 0; i < members_.size(); ++i) {
      if (i > 0) out += ",";
      out += quoted(members_[i].first) + ":" + members_[i].second;
    }
    return out + "}" + tail_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
  std::string tail_;
};

struct RecordCase {
  std::string name;
  std::string json;
  std::string error;  // a fragment of the message; empty: reads
  std::function<void(const SessionRecord&)> check = nullptr;
};
// Lets gtest show a failing parameter by its name alone rather than by the bytes of the struct.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class SessionRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(SessionRecordTest, Reads) {
  const RecordCase& c = GetParam();
  auto record = SessionRecord::from_json(c.json);
  if (c.error.empty()) {
    // On an unexpected failure, the reader's message is printed.
    ASSERT_TRUE(record.has_value()) << record.error().message();
    if (c.check) c.check(*record);
  } else {
    ASSERT_FALSE(record.has_value());
    // Each failure must hold both the expected fragment and a position, which from_json adds to
    // every error.
    EXPECT_NE(record.error().message().find(c.error), std::string::npos) << record.error().message();
    EXPECT_NE(record.error().message().find(" at line "), std::string::npos) << record.error().message();
  }
}

// Parsed once from kId, so expected ids compare by value whatever spelling the JSON used.
const common::Uuid kUuid = *common::Uuid::parse(kId);

std::vector<RecordCase> record_cases() {
  const std::string transfer =
      R"({"phase":"transferring","transfer":{"transfer_id":"0189C8F2A7D84E6B9F1A2B3C4D5E6F70",)"
      R"("source":"a","destination":"b.c","next_epoch":3}})";
  // Each case name becomes a test name through the generator below, so names must be unique and
  // use only letters and digits.
  return {
      {"AllKeys", Json().text(), "",
       [](const SessionRecord& r) {
         EXPECT_EQ(r.schema_version, 1u);
         EXPECT_EQ(r.id, kUuid);
         EXPECT_EQ(r.origin_host.text(), "host-A");
         EXPECT_EQ(r.origin, "/home/u/project");
         EXPECT_EQ(r.epoch, 4u);
         EXPECT_EQ(std::get<ActivePhase>(r.phase).owner.text(), "host-A");
         EXPECT_EQ(r.presentation, PresentationMode::Terminal);
       }},
      {"UnknownKeysSkippedAtEveryLevel",
       Json().add("later", R"({"deep":[1,2.5,null]})").set("phase", R"({"x":[],"phase":"active","owner":"h"})").text(),
       ""},
      {"SchemaVersionNotChecked", Json().set("schema_version", "99").text(), ""},
      {"SchemaVersionMissing", Json().drop("schema_version").text(), "missing field `schema_version`"},
      {"SchemaVersionAboveU32", Json().set("schema_version", "4294967296").text(), "expected u32"},
      {"PresentationMissing", Json().drop("presentation").text(), "missing field `presentation`"},
      {"PresentationCapitalT", Json().set("presentation", "\"Terminal\"").text(), "unknown variant `Terminal`"},
      {"PresentationSemantic", Json().set("presentation", "\"semantic_rpc\"").text(), "",
       [](const SessionRecord& r) { EXPECT_EQ(r.presentation, PresentationMode::SemanticRpc); }},
      {"QuiescedWithoutPurpose", Json().set("phase", R"({"phase":"quiesced","owner":"h"})").text(),
       "missing field `purpose`"},
      {"QuiescedOtherPurpose", Json().set("phase", R"({"phase":"quiesced","owner":"h","purpose":"pause"})").text(),
       "unknown variant `pause`, expected `final_handoff`"},
      {"QuiescedFinalHandoff",
       Json().set("phase", R"({"phase":"quiesced","owner":"h","purpose":"final_handoff"})").text(), "",
       [](const SessionRecord& r) { EXPECT_EQ(std::get<QuiescedPhase>(r.phase).owner.text(), "h"); }},
      {"TagAfterOtherKeys", Json().set("phase", R"({"owner":"h","phase":"active"})").text(), ""},
      {"TagDuplicated", Json().set("phase", R"({"phase":"active","owner":"h","phase":"active"})").text(),
       "duplicate field `phase`"},
      {"UnknownPhase", Json().set("phase", R"({"phase":"paused"})").text(), "unknown variant `paused`"},
      {"Transferring", Json().set("phase", transfer).text(), "",
       [](const SessionRecord& r) {
         const PendingTransfer& t = std::get<TransferringPhase>(r.phase).transfer;
         EXPECT_EQ(t.transfer_id, kUuid);
         EXPECT_EQ(t.source.text(), "a");
         EXPECT_EQ(t.destination.text(), "b.c");
         EXPECT_EQ(t.next_epoch, 3u);
       }},
      {"TransferWithoutNextEpoch",
       Json()
           .set("phase", R"({"phase":"transferring","transfer":{"transfer_id":")" + std::string(kId) +
                             R"(","source":"a","destination":"b"}})")
           .text(),
       "missing field `next_epoch`"},
      {"TransferDuplicateKey",
       Json()
           .set("phase", R"({"phase":"transferring","transfer":{"transfer_id":")" + std::string(kId) +
                             R"(","source":"a","source":"a","destination":"b","next_epoch":1}})")
           .text(),
       "duplicate field `source`"},
      {"Archived", Json().set("phase", R"({"phase":"archived","archive":")" + std::string(64, 'B') + "\"}").text(), "",
       [](const SessionRecord& r) { EXPECT_TRUE(r.archived_as(*Digest::from_str(std::string(64, 'b')))); }},
      {"ArchivedBadDigest", Json().set("phase", R"({"phase":"archived","archive":"abc"})").text(),
       "invalid SHA-256 digest \"abc\" at line 1"},
      {"OwnerEmpty", Json().set("phase", R"({"phase":"active","owner":""})").text(), "invalid host identifier \"\""},
      {"OwnerBlank", Json().set("phase", R"({"phase":"active","owner":"a b"})").text(),
       "invalid host identifier \"a b\""},
      {"OwnerAllAllowedBytes", Json().set("phase", R"({"phase":"active","owner":"AZaz09._-"})").text(), ""},
      {"OriginHostBad", Json().set("origin_host", "\"h/1\"").text(), "invalid host identifier \"h/1\""},
      {"EpochFloat", Json().set("epoch", "1.0").text(), "expected u64"},
      {"EpochNegative", Json().set("epoch", "-1").text(), "expected u64"},
      {"EpochTwoToThe64", Json().set("epoch", "18446744073709551616").text(), "expected u64"},
      {"EpochExponent", Json().set("epoch", "1e3").text(), "expected u64"},
      {"EpochZero", Json().set("epoch", "0").text(), ""},
      {"EpochMax", Json().set("epoch", "18446744073709551615").text(), "",
       [](const SessionRecord& r) { EXPECT_EQ(r.epoch, UINT64_MAX); }},
      {"DuplicateIdSameValue", Json().add("id", Json::quoted(kId)).text(), "duplicate field `id`"},
      {"TrailingSecondValue", Json().after(" {}").text(), "expected end of input"},
      {"TrailingWhitespace", Json().after(" \n\t").text(), ""},
      {"ArrayShapeRefused", "[1]", "invalid type"},
      {"IdUpperCase", Json().set("id", "\"0189C8F2-A7D8-4E6B-9F1A-2B3C4D5E6F70\"").text(), "",
       [](const SessionRecord& r) { EXPECT_EQ(r.id.canonical(), kId); }},
      {"IdBraces", Json().set("id", "\"{0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f70}\"").text(), "",
       [](const SessionRecord& r) { EXPECT_EQ(r.id.canonical(), kId); }},
      {"IdSimple", Json().set("id", "\"0189c8f2a7d84e6b9f1a2b3c4d5e6f70\"").text(), "",
       [](const SessionRecord& r) { EXPECT_EQ(r.id.canonical(), kId); }},
      {"IdUrn", Json().set("id", "\"urn:uuid:0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f70\"").text(), "",
       [](const SessionRecord& r) { EXPECT_EQ(r.id.canonical(), kId); }},
      {"IdNotUuid", Json().set("id", "\"0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f7\"").text(), "expected a UUID"},
      {"OriginKeptAsWritten", Json().set("origin", "\"rel//x/\"").text(), "",
       [](const SessionRecord& r) { EXPECT_EQ(r.origin, "rel//x/"); }},
  };
}

// Test names come from RecordCase::name rather than from the index of the case.
INSTANTIATE_TEST_SUITE_P(Cases, SessionRecordTest, ::testing::ValuesIn(record_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// Written out by hand, not with Json, so that the byte offset of the owner value can be found in
// the exact text that is read.
TEST(SessionRecordTest, NonAsciiOwnerHasTheHostIdMessageAndPosition) {
  const std::string text = R"({"schema_version":1,"id":")" + std::string(kId) +
                           R"(","origin_host":"h","origin":"/o","baseline":")" + kHex +
                           R"(","epoch":1,"phase":{"phase":"active","owner":"é"},"presentation":"terminal"})";
  auto record = SessionRecord::from_json(text);
  ASSERT_FALSE(record.has_value());
  // Column of the owner value's closing quote (bytes: é is two).
  const size_t column = text.find("\"é\"") + std::string("\"é\"").size();
  // find gives the 0-based offset of the opening quote, and the quoted é is 4 bytes, so the sum is
  // the 1-based column of the closing quote; an opening quote at offset 200 gives column 204.
  EXPECT_EQ(record.error().message(), "invalid host identifier \"é\" at line 1 column " + std::to_string(column));
}

TEST(HostIdTest, DisplaysItsTextUnchanged) {
  auto id = HostId::parse("Mac-Book.local_2");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->text(), "Mac-Book.local_2");
  // A bare parse error carries no position, and the tab byte is shown escaped as \t inside the
  // quotes.
  EXPECT_EQ(HostId::parse("tab\t").error().message(), "invalid host identifier \"tab\\t\"");
}

}  // namespace
}  // namespace verdanook::core
