/*
 * Exercises bootstrap against session.json files written into a temporary state root, laid out as
 * an outside program would write them. Each test checks the exact JSON answer, whose runtime part
 * comes from inspect_json on the same FakeApp. The helpers build phase objects and records as raw
 * JSON strings. The cases cover an empty or missing root, an unset HOME and a relative
 * VERDANOOK_HOME, every phase and location, escaping and epoch width, origins that are not UTF-8,
 * and repository failures.
 */
#include "apps/desktop/backend/bootstrap.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apps/desktop/backend/fake_app_test_support.h"
#include "apps/desktop/backend/runtime.h"
#include "common/json_write.h"
#include "common/uuid.h"
#include "tests/support/testing.h"

namespace verdanook::desktop {
namespace {

using testing::FakeApp;
namespace vt = verdanook::testing;

const std::string kTransferId = "0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f70";

// Each builder returns only the object for the record's "phase" field; its arguments are inserted
// as they are, with no escaping.
std::string active(std::string_view owner) { return R"({"phase":"active","owner":")" + std::string(owner) + "\"}"; }
std::string quiesced(std::string_view owner) {
  return R"({"phase":"quiesced","owner":")" + std::string(owner) + R"(","purpose":"final_handoff"})";
}
std::string transferring(std::string_view source, std::string_view destination) {
  return R"({"phase":"transferring","transfer":{"transfer_id":")" + kTransferId + R"(","source":")" +
         std::string(source) + R"(","destination":")" + std::string(destination) + R"(","next_epoch":8}})";
}
std::string archived() { return R"({"phase":"archived","archive":")" + std::string(64, 'c') + "\"}"; }

// A session.json as an outside program writes it.
void write_session(const std::string& root, const std::string& id, std::string_view origin_host,
                   std::string_view origin_json, uint64_t epoch, const std::string& phase) {
  // The record goes to <root>/sessions/<id>/session.json. origin_json is already a JSON value, so
  // a test can pass escape sequences through unchanged.
  const std::string dir = root + "/sessions/" + id;
  vt::make_dirs(dir);
  vt::write_file(dir + "/session.json", R"({"schema_version":1,"id":")" + id + R"(","origin_host":")" +
                                            std::string(origin_host) + R"(","origin":)" + std::string(origin_json) +
                                            R"(,"baseline":")" + std::string(64, 'b') + R"(","epoch":)" +
                                            std::to_string(epoch) + R"(,"phase":)" + phase +
                                            R"(,"presentation":"terminal"})");
}

class BootstrapTest : public ::testing::Test {
 protected:
  std::string root() const { return tmp_ / "state"; }
  FakeApp app() const { return FakeApp({{"VERDANOOK_HOME", root()}, {"HOME", "/nonexistent"}}); }
  vt::TempDir tmp_;
};

// An empty state root gets its layout and answers no sessions; a missing
// one is created as well.
TEST_F(BootstrapTest, EmptyStateRoot) {
  // Runs once with the state directory already made and once without. Both runs must succeed and
  // leave a sessions directory behind.
  for (bool exists : {true, false}) {
    vt::TempDir tmp;
    if (exists) vt::make_dirs(tmp / "state");
    const FakeApp a({{"VERDANOOK_HOME", tmp / "state"}});
    auto answer = bootstrap(a);
    ASSERT_TRUE(answer) << answer.error().message();
    // Comparing against inspect_json on the same FakeApp keeps this test independent of what the
    // runtime report contains.
    EXPECT_EQ(*answer, R"({"sessions":[],"runtime":)" + inspect_json(a) + "}");
    struct stat st{};
    ASSERT_EQ(::stat((tmp / "state/sessions").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
}

TEST_F(BootstrapTest, NoStateRoot) {
  const struct {
    FakeApp::Vars vars;
    std::string message;
  } cases[] = {
      {{}, "could not resolve the Verdanook state directory: HOME is not set"},
      {{{"VERDANOOK_HOME", ""}}, "could not resolve the Verdanook state directory: VERDANOOK_HOME must be absolute"},
  };
  for (const auto& c : cases) {
    const FakeApp a(c.vars);
    auto answer = bootstrap(a);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code(), "state_directory");
    EXPECT_EQ(answer.error().message(), c.message);
  }
}

// Every phase, each location, listed in identifier order whatever order
// the directories were made in.
TEST_F(BootstrapTest, SessionsInEveryPhase) {
  struct Row {
    std::string id;
    std::string origin_host;
    std::string phase;
    std::string summary;  // the expected JSON
  };
  // Rows are declared out of identifier order (…006 first). The expected text is built from a
  // sorted copy, so a listing in creation order would fail.
  const std::vector<Row> rows = {
      {"00000000-0000-7000-8000-000000000006", "mac-a", archived(),
       R"({"id":"00000000-0000-7000-8000-000000000006","origin":"/w/p","originHost":"mac-a","epoch":3,)"
       R"("phase":"archived","location":"none","owner":null,"destination":null,"runtimeHealth":"unknown"})"},
      {"00000000-0000-7000-8000-000000000001", "mac-a", active("mac-a"),
       R"({"id":"00000000-0000-7000-8000-000000000001","origin":"/w/p","originHost":"mac-a","epoch":3,)"
       R"("phase":"active","location":"local","owner":"mac-a","destination":null,"runtimeHealth":"unknown"})"},
      // Host names compare byte for byte: case counts.
      {"00000000-0000-7000-8000-000000000002", "mac-a", active("MAC-a"),
       R"({"id":"00000000-0000-7000-8000-000000000002","origin":"/w/p","originHost":"mac-a","epoch":3,)"
       R"("phase":"active","location":"remote","owner":"MAC-a","destination":null,"runtimeHealth":"unknown"})"},
      {"00000000-0000-7000-8000-000000000003", "mac-a", transferring("mac-a", "moon-7"),
       R"({"id":"00000000-0000-7000-8000-000000000003","origin":"/w/p","originHost":"mac-a","epoch":3,)"
       R"("phase":"transferring","location":"local","owner":"mac-a","destination":"moon-7",)"
       R"("runtimeHealth":"unknown"})"},
      {"00000000-0000-7000-8000-000000000004", "mac-a", transferring("moon-7", "mac-a"),
       R"({"id":"00000000-0000-7000-8000-000000000004","origin":"/w/p","originHost":"mac-a","epoch":3,)"
       R"("phase":"transferring","location":"remote","owner":"moon-7","destination":"mac-a",)"
       R"("runtimeHealth":"unknown"})"},
      {"00000000-0000-7000-8000-000000000005", "mac-a", quiesced("moon-7"),
       R"({"id":"00000000-0000-7000-8000-000000000005","origin":"/w/p","originHost":"mac-a","epoch":3,)"
       R"("phase":"quiesced","location":"remote","owner":"moon-7","destination":null,"runtimeHealth":"unknown"})"},
      {"00000000-0000-7000-8000-000000000007", "h", quiesced("h"),
       R"({"id":"00000000-0000-7000-8000-000000000007","origin":"/w/p","originHost":"h","epoch":3,)"
       R"("phase":"quiesced","location":"local","owner":"h","destination":null,"runtimeHealth":"unknown"})"},
  };
  std::vector<Row> sorted = rows;
  std::sort(sorted.begin(), sorted.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
  std::string expected;
  // Puts a comma only between entries: summaries a, b and c join to "a,b,c", with no leading or
  // trailing comma.
  for (const Row& row : sorted) expected += (expected.empty() ? "" : ",") + row.summary;
  // Every record gets origin "/w/p" and epoch 3, so the rows differ only in id, origin host and
  // phase.
  for (const Row& row : rows) write_session(root(), row.id, row.origin_host, R"("/w/p")", 3, row.phase);
  const FakeApp a = app();
  auto answer = bootstrap(a);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, R"({"sessions":[)" + expected + R"(],"runtime":)" + inspect_json(a) + "}");
}

// Origins are copied as text (escapes written back compactly), epochs in
// full.
TEST_F(BootstrapTest, OriginAndEpochCopied) {
  write_session(root(), kTransferId, "h", R"("/w/\u00e9 \"q\"\ttab")", 18446744073709551615u, active("h"));
  const FakeApp a = app();
  auto answer = bootstrap(a);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, R"({"sessions":[{"id":")" + kTransferId +
                         "\",\"origin\":\"/w/\u00e9 \\\"q\\\"\\ttab\",\"originHost\":\"h\","
                         R"("epoch":18446744073709551615,"phase":"active","location":"local","owner":"h",)"
                         R"("destination":null,"runtimeHealth":"unknown"}],"runtime":)" +
                         inspect_json(a) + "}");
}

// A record cannot hold bytes that are not UTF-8, but a summary still shows
// such an origin rather than failing.
TEST(SessionSummary, OriginBytesNotUtf8) {
  core::SessionRecord record;
  record.id = *common::Uuid::parse(kTransferId);
  // \xFF is never valid UTF-8, and \xC3 starts a two-byte sequence that "(" does not continue.
  // Each therefore becomes one U+FFFD, and "(" is kept.
  record.origin = "/w/\xFF\xC3(";
  record.origin_host = *core::HostId::parse("h");
  // The record is built in memory rather than parsed from disk, so the invalid origin reaches
  // summarize. Being archived, it must come out with no location, owner or destination.
  record.phase = core::ArchivedPhase{};
  const SessionSummary s = summarize(record);
  EXPECT_EQ(s.origin, "/w/\xEF\xBF\xBD\xEF\xBF\xBD(");
  EXPECT_EQ(s.location, SessionLocation::None);
  EXPECT_FALSE(s.owner || s.destination);
  std::string out;
  common::json::Writer w(out);
  write_summary(w, s);
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(out, R"({"id":")" + kTransferId +
                     "\",\"origin\":\"/w/\uFFFD\uFFFD(\",\"originHost\":\"h\",\"epoch\":0,\"phase\":\"archived\","
                     R"("location":"none","owner":null,"destination":null,"runtimeHealth":"unknown"})");
}

// The repository's failures are session_state with the core error's text.
TEST_F(BootstrapTest, RepositoryFailures) {
  // A session directory without session.json makes the listing fail. The expected message is the
  // core error's text as session_state reports it.
  vt::make_dirs(root() + "/sessions/" + kTransferId);  // a session without its record
  auto answer = bootstrap(app());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code(), "session_state");
  EXPECT_EQ(answer.error().message(), "session state could not be loaded: session " + kTransferId + " was not found");

  // Pointing VERDANOOK_HOME at a regular file gets past root resolution but keeps the repository
  // from opening. That failure also maps to session_state, and only its code is checked.
  vt::write_file(tmp_ / "file", "");
  auto on_file = bootstrap(FakeApp({{"VERDANOOK_HOME", tmp_ / "file"}}));
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().code(), "session_state");
}

}  // namespace
}  // namespace verdanook::desktop
