/*
 * Tests of the three-way review. ReviewTest writes real files, directories and links under a
 * temporary root, captures them into a fresh object store, and checks analyze, resolve, contents,
 * parse_choices, analysis_json and run_review. Merged texts are compared against what `git
 * merge-file` itself prints for the same inputs. FakeGitTest puts a shell script named git first
 * on PATH and points TMPDIR at a directory it watches. With these it checks how exit statuses are
 * judged, the exact arguments, cleanup of the merge directories and system errors. It restores
 * both variables in TearDown.
 */
#include "workspace/review.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/os_error.h"
#include "core/capture.h"
#include "tests/support/testing.h"
#include "workspace/stored_snapshot.h"

namespace verdanook::workspace {
namespace {

using ::testing::HasSubstr;

// A failure is recorded without stopping the test, and default digests are returned so the case
// goes on and fails visibly later.
core::TreeDigests digests(const core::TreeSnapshot& b, const core::TreeSnapshot& o, const core::TreeSnapshot& s) {
  auto d = core::TreeDigests::of(b, o, s);
  EXPECT_TRUE(d);
  return d ? *d : core::TreeDigests{};
}

// One entry to create in a test tree. `content` is the file's bytes or the link's target, and
// `mode` is applied only to files and directories.
struct Node {
  enum Type { File, Dir, Link } type = File;
  std::string path;
  std::string content;  // file content or link target
  mode_t mode = 0644;
};
Node file(std::string path, std::string content, mode_t mode = 0644) { return {Node::File, path, content, mode}; }
Node dir(std::string path) { return {Node::Dir, path, "", 0755}; }
Node link(std::string path, std::string target) { return {Node::Link, path, target, 0777}; }

class ReviewTest : public ::testing::Test {
 protected:
  // The store lives under the test's temporary directory, so every test starts with an empty
  // store.
  void SetUp() override {
    auto opened = core::ObjectStore::open(tmp_ / "store");
    ASSERT_TRUE(opened.has_value());
    store_.emplace(std::move(*opened));
  }

  // Each call uses a new root (tree0, tree1, …), so the three sides of a review never share files
  // on disk. Parent directories are created before each node, so a nested path needs no separate
  // dir node.
  core::TreeSnapshot tree(const std::vector<Node>& nodes) {
    std::string root = tmp_ / ("tree" + std::to_string(trees_++));
    testing::make_dirs(root);
    for (const Node& n : nodes) {
      std::string path = root + "/" + n.path;
      testing::make_dirs(std::filesystem::path(path).parent_path().string());
      if (n.type == Node::File) testing::write_file(path, n.content, n.mode);
      if (n.type == Node::Dir) testing::make_dirs(path, n.mode);
      if (n.type == Node::Link) {
        EXPECT_EQ(::symlink(n.content.c_str(), path.c_str()), 0);
      }
    }
    auto snapshot = core::Snapshotter(*store_, core::CapturePolicy{}).capture(root);
    EXPECT_TRUE(snapshot.has_value()) << (snapshot ? "" : snapshot.error().message());
    // An empty snapshot stands in when capture fails, and the failure is already recorded by the
    // EXPECT above.
    return snapshot ? *snapshot : core::TreeSnapshot{};
  }

  // Stores the snapshot's compact JSON and returns its digest, which is the form run_review is
  // given to load.
  core::Digest stored(const core::TreeSnapshot& s) {
    auto json = s.to_json();
    auto digest = store_->put_bytes(*json);
    EXPECT_TRUE(digest.has_value());
    return *digest;
  }

  // What git itself makes of the three texts, run now.
  std::string git_merge(const std::string& origin, const std::string& base, const std::string& session) {
    testing::write_file(tmp_ / "o", origin);
    testing::write_file(tmp_ / "b", base);
    testing::write_file(tmp_ / "s", session);
    // It uses the same labels and the same origin, base, session order as the review expects, and
    // takes the output whatever the exit status is, so conflict markers are included.
    auto r = testing::run_command({"git", "merge-file", "--stdout", "--diff3", "-L", "Current origin", "-L", "Baseline",
                                   "-L", "Session workspace", tmp_ / "o", tmp_ / "b", tmp_ / "s"});
    return r.output;
  }

  // Linear search by path, returning nullptr for a path the plan does not contain.
  const Change* change_at(const Analysis& a, std::string_view path) {
    for (const Change& c : a.changes) {
      if (c.path == path) return &c;
    }
    return nullptr;
  }

  // Reads the stored bytes of a file entry through open_verified. The path must name a file entry.
  // A missing path gives "<absent>", so a comparison fails with a readable value.
  std::string text_of(const core::TreeSnapshot& s, std::string_view path) {
    for (const auto& e : s.entries) {
      if (e.path == path) {
        auto fd = store_->open_verified(std::get<core::FileKind>(e.kind).digest);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd->get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
      }
    }
    return "<absent>";
  }

  testing::TempDir tmp_;
  std::optional<core::ObjectStore> store_;
  int trees_ = 0;
};

// Six lines. kOriginFirst changes line one and kSessionLast changes line six, far enough apart to
// merge cleanly. kSessionFirst also changes line one, so against kOriginFirst it conflicts.
const std::string kBase = "one\ntwo\nthree\nfour\nfive\nsix\n";
const std::string kOriginFirst = "ONE\ntwo\nthree\nfour\nfive\nsix\n";
const std::string kSessionLast = "one\ntwo\nthree\nfour\nfive\nSIX\n";
const std::string kSessionFirst = "uno\ntwo\nthree\nfour\nfive\nsix\n";

// Each case reviews a single path "f". Resolving with no choices must give a tree exactly when the
// analysis is ready.
TEST_F(ReviewTest, ChangeAndConflictKinds) {
  struct Case {
    const char* name;
    std::vector<Node> baseline, origin, session;
    const char* kind;
    std::optional<std::string> conflict_kind;
    std::optional<std::string> resolution;
    bool ready;
  } cases[] = {
      {"added", {}, {}, {file("f", "new\n")}, "added", {}, {}, true},
      {"modified", {file("f", "a\n")}, {file("f", "a\n")}, {file("f", "b\n")}, "modified", {}, {}, true},
      {"deleted", {file("f", "a\n")}, {file("f", "a\n")}, {}, "deleted", {}, {}, true},
      {"keep origin", {file("f", "a\n")}, {file("f", "o\n")}, {file("f", "a\n")}, "modified", {}, {}, true},
      {"clean text merge",
       {file("f", kBase)},
       {file("f", kOriginFirst)},
       {file("f", kSessionLast)},
       "modified",
       "text",
       "merged",
       true},
      {"text conflict",
       {file("f", kBase)},
       {file("f", kOriginFirst)},
       {file("f", kSessionFirst)},
       "conflict",
       "text",
       {},
       false},
      {"deletion", {file("f", "a\n")}, {file("f", "o\n")}, {}, "conflict", "deletion", {}, false},
      {"symlink", {link("f", "a")}, {link("f", "b")}, {link("f", "c")}, "conflict", "symlink", {}, false},
      {"binary",
       {file("f", std::string("a\0", 2))},
       {file("f", std::string("o\0", 2))},
       {file("f", std::string("s\0", 2))},
       "conflict",
       "binary",
       {},
       false},
      {"added on both sides", {}, {file("f", "o\n")}, {file("f", "s\n")}, "conflict", "binary", {}, false},
      {"file against directory",
       {file("f", "a\n")},
       {dir("f"), file("f/x", "x\n")},
       {file("f", "s\n")},
       "conflict",
       "file_directory",
       {},
       false},
  };
  // Both sides added "f" with different texts and no baseline text, and the case expects "binary"
  // rather than a text merge.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::TreeSnapshot b = tree(c.baseline), o = tree(c.origin), s = tree(c.session);
    auto analysis = analyze(*store_, b, o, s, digests(b, o, s));
    ASSERT_TRUE(analysis.has_value()) << analysis.error().message();
    const Change* change = change_at(*analysis, "f");
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->kind, c.kind);
    EXPECT_EQ(change->conflict_kind, c.conflict_kind);
    EXPECT_EQ(change->resolution, c.resolution);
    EXPECT_EQ(analysis->ready, c.ready);
    // An empty Choices answers nothing, so only cases with no open conflict produce a tree.
    auto merged = resolve(*store_, *analysis, b, o, s, digests(b, o, s), {});
    ASSERT_TRUE(merged.has_value()) << merged.error().message();
    EXPECT_EQ(merged->has_value(), c.ready);
  }
}

// The merged texts must equal git's own output. The clean one also appears in `automatic`. The
// conflicting one carries the three labelled markers and stays out of `automatic`. Only the two
// text-merged paths get a mode.
TEST_F(ReviewTest, TextsAndMergedTexts) {
  core::TreeSnapshot b = tree({file("clean", kBase), file("conflict", kBase), file("new", "n\n"), file("gone", "g\n")});
  core::TreeSnapshot o =
      tree({file("clean", kOriginFirst), file("conflict", kOriginFirst), file("new", "n\n"), file("gone", "g\n")});
  core::TreeSnapshot s = tree({file("clean", kSessionLast), file("conflict", kSessionFirst), file("new", "N\n")});
  auto analysis = analyze(*store_, b, o, s, digests(b, o, s));
  ASSERT_TRUE(analysis.has_value());

  const Change* clean = change_at(*analysis, "clean");
  EXPECT_EQ(clean->origin_text, kOriginFirst);
  EXPECT_EQ(clean->session_text, kSessionLast);
  EXPECT_EQ(clean->merged_text, git_merge(kOriginFirst, kBase, kSessionLast));
  EXPECT_EQ(analysis->automatic.at("clean"), *clean->merged_text);

  const Change* conflict = change_at(*analysis, "conflict");
  std::string markers = git_merge(kOriginFirst, kBase, kSessionFirst);
  EXPECT_EQ(conflict->merged_text, markers);
  EXPECT_THAT(markers, HasSubstr("<<<<<<< Current origin\n"));
  EXPECT_THAT(markers, HasSubstr("||||||| Baseline\n"));
  EXPECT_THAT(markers, HasSubstr(">>>>>>> Session workspace\n"));
  EXPECT_FALSE(analysis->automatic.contains("conflict"));
  EXPECT_EQ(analysis->modes, (std::map<std::string, uint32_t>{{"clean", 0644}, {"conflict", 0644}}));

  // For a path the session alone changed, the session's text is the merged text.
  EXPECT_EQ(change_at(*analysis, "new")->merged_text, "N\n");
  const Change* gone = change_at(*analysis, "gone");
  EXPECT_EQ(gone->origin_text, "g\n");
  EXPECT_FALSE(gone->session_text.has_value());
  EXPECT_FALSE(gone->merged_text.has_value());

  auto json = analysis_json(*analysis);
  ASSERT_TRUE(json.has_value());
  // A deleted path has no session or merged text, so only originText follows its kind.
  EXPECT_THAT(*json, HasSubstr("{\"path\":\"gone\",\"kind\":\"deleted\",\"originText\":\"g\\n\"}"));
  EXPECT_THAT(*json, HasSubstr("\"ready\":false,\"automatic\":{\"clean\":"));
  EXPECT_THAT(*json, HasSubstr(",\"modes\":{\"clean\":420,\"conflict\":420}}"));
  // The record starts with the plan, whose first key is baseline_digest.
  EXPECT_EQ(json->rfind("{\"plan\":{\"baseline_digest\":", 0), 0u);
}

// The analysis record is read by the desktop byte for byte: members in
// this order, optional keys left out when absent, empty maps kept.
TEST(AnalysisJsonTest, WritesTheRecordCompactly) {
  // The default plan's own JSON is the expected prefix, so the test does not depend on its
  // contents.
  Analysis analysis;
  const std::string plan = *analysis.plan.to_json();
  analysis.ready = false;
  analysis.changes = {
      {"a\tb", "modified", std::nullopt, "o\n", "s\n", "m\n", std::nullopt},
      {"c", "conflict", "text", std::nullopt, std::nullopt, std::nullopt, "merged"},
  };
  // The tab in "a\tb" must come out escaped as \t, the multi-byte UTF-8 key must be written as its
  // raw bytes, and modes are written in decimal: 0644 is 420 and 0755 is 493.
  analysis.automatic = {{"a\tb", "m\n"}, {"\xC3\xA9", ""}};
  analysis.modes = {{"a\tb", 0644}, {"x", 0755}};
  auto json = analysis_json(analysis);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, "{\"plan\":" + plan +
                       ",\"changes\":[{\"path\":\"a\\tb\",\"kind\":\"modified\",\"originText\":\"o\\n\","
                       "\"sessionText\":\"s\\n\",\"mergedText\":\"m\\n\"},"
                       "{\"path\":\"c\",\"kind\":\"conflict\",\"conflictKind\":\"text\",\"resolution\":\"merged\"}],"
                       "\"ready\":false,\"automatic\":{\"a\\tb\":\"m\\n\",\"\xC3\xA9\":\"\"},"
                       "\"modes\":{\"a\\tb\":420,\"x\":493}}");

  Analysis empty;
  auto empty_json = analysis_json(empty);
  ASSERT_TRUE(empty_json.has_value());
  EXPECT_EQ(*empty_json, "{\"plan\":" + plan + ",\"changes\":[],\"ready\":true,\"automatic\":{},\"modes\":{}}");

  // A lone 0xFF byte is not valid UTF-8, so writing that key fails and so does the whole call.
  analysis.automatic["\xFF"] = "x";
  EXPECT_FALSE(analysis_json(analysis).has_value());
}

// The limit is inclusive: 2 MiB of text is read and one byte more is not. Content with a NUL byte
// or content that is not UTF-8 gives no text, while an empty file gives an empty text.
TEST_F(ReviewTest, TextLimitAndUnreadableTexts) {
  const std::string at_limit(kMaxTextLength, 'a');
  const std::string over_limit(kMaxTextLength + 1, 'a');
  struct Case {
    const char* name;
    std::string content;
    bool has_text;
  } cases[] = {
      {"exactly the limit", at_limit, true},
      {"one byte over", over_limit, false},
      {"NUL byte", std::string("a\0b", 3), false},
      {"not UTF-8", "caf\xe9\n", false},
      {"empty", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::TreeSnapshot s = tree({file("f", c.content)});
    auto text = contents(*store_, &s.entries[0]);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->has_value(), c.has_text);
    if (c.has_text) {
      EXPECT_EQ(**text, c.content);
    }
  }

  // Both sides edit a file just over the limit: no texts, so "binary"; at
  // the limit the same edits merge as text.
  for (const auto& [size, kind] : {std::pair{kMaxTextLength, "text"}, {kMaxTextLength + 1, "binary"}}) {
    // "head\n" (5 bytes) plus size - 11 x's plus "\ntail\n" (6 bytes) is exactly `size`. Origin
    // changes byte 0 and the session changes byte size - 2 (the "l" of tail), so the edits sit at
    // opposite ends and merge cleanly whenever texts are read.
    std::string base = "head\n" + std::string(size - 11, 'x') + "\ntail\n";
    std::string origin = base, session = base;
    origin[0] = 'H';
    session[size - 2] = 'L';
    ASSERT_EQ(base.size(), size);
    core::TreeSnapshot b = tree({file("f", base)}), o = tree({file("f", origin)}), s = tree({file("f", session)});
    auto analysis = analyze(*store_, b, o, s, digests(b, o, s));
    ASSERT_TRUE(analysis.has_value());
    EXPECT_EQ(analysis->changes[0].conflict_kind, kind) << size;
  }
}

TEST_F(ReviewTest, RecordedLengthDoesNotDecideHowMuchIsRead) {
  // A manifest may claim a small length for a large object.
  core::TreeSnapshot s = tree({file("f", std::string(3 * 1024 * 1024, 'a'))});
  // The copied entry claims 1 byte for a 3 MiB object, and contents still refuses it because it
  // reads at most kMaxTextLength + 1 bytes.
  core::TreeEntry lying = s.entries[0];
  std::get<core::FileKind>(lying.kind).length = 1;
  auto text = contents(*store_, &lying);
  ASSERT_TRUE(text.has_value());
  EXPECT_FALSE(text->has_value());
}

// A mode changed on one side only wins ({0644, 0644, 0755} settles on 0755). Both sides changing
// to the same mode settle on it. Both changing to different modes ({0600, 0644, 0755}) settle on
// nothing, and the path becomes a binary conflict.
TEST_F(ReviewTest, SettledModes) {
  struct Case {
    mode_t baseline, origin, session;
    std::optional<uint32_t> settled;
  } cases[] = {
      {0644, 0644, 0755, 0755}, {0644, 0755, 0644, 0755}, {0600, 0644, 0755, std::nullopt},
      {0600, 0755, 0755, 0755}, {0644, 0600, 0600, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.baseline) + " " + std::to_string(c.origin) + " " + std::to_string(c.session));
    core::TreeSnapshot b = tree({file("f", kBase, c.baseline)}), o = tree({file("f", kOriginFirst, c.origin)}),
                       s = tree({file("f", kSessionLast, c.session)});
    auto analysis = analyze(*store_, b, o, s, digests(b, o, s));
    ASSERT_TRUE(analysis.has_value());
    const Change& change = analysis->changes[0];
    if (c.settled) {
      EXPECT_EQ(change.conflict_kind, "text");
      EXPECT_EQ(analysis->modes.at("f"), *c.settled);
      auto merged = resolve(*store_, *analysis, b, o, s, digests(b, o, s), {});
      ASSERT_TRUE(merged.has_value() && merged->has_value());
      EXPECT_EQ((*merged)->entries[0].mode, *c.settled);
      // With a settled mode, the clean merge needs no choices, and the stored text is git's merge.
      EXPECT_EQ(text_of(**merged, "f"), git_merge(kOriginFirst, kBase, kSessionLast));
    } else {
      EXPECT_EQ(change.conflict_kind, "binary");
      EXPECT_FALSE(analysis->modes.contains("f"));
    }
  }
}

// "a" appears twice and keeps its last record. In "b" the order of keys does not matter and the
// extra key is accepted.
TEST_F(ReviewTest, ChoicesFile) {
  auto choices = parse_choices(R"({"a":{"choice":"origin"},"b":{"text":"t","choice":"merged","extra":1},)"
                               R"("a":{"choice":"session"}})");
  ASSERT_TRUE(choices.has_value()) << choices.error().message();
  EXPECT_EQ(*choices, (Choices{{"a", {Resolution::Choice::Session, ""}}, {"b", {Resolution::Choice::Merged, "t"}}}));

  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {R"({"a":{"choice":"theirs"}})", "unknown variant `theirs`, expected one of `origin`, `session`, `merged`"},
      {R"({"a":{}})", "missing field `choice`"},
      {R"({"a":{"choice":"merged"}})", "missing field `text`"},
      {R"({"a":{"choice":"merged","text":"x","text":"y"}})", "duplicate field `text`"},
      {R"({"a":{"choice":"origin","choice":"origin"}})", "duplicate field `choice`"},
      {R"({"a":{"choice":"merged","text":1}})", "invalid type: integer `1`, expected a string"},
      {R"(["a"])", "invalid type: sequence, expected a map"},
      {R"({"a":)", "syntax error"},
  };
  for (const Bad& b : bad) {
    auto r = parse_choices(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_THAT(r.error().message(), HasSubstr(b.message)) << b.text;
    EXPECT_THAT(r.error().message(), HasSubstr(" at line 1 column ")) << b.text;
  }
}

// resolve changes the analysis it is given, so each case analyzes afresh. A Merged answer is
// refused for a binary conflict. An answer for a path with no conflict, or for a path outside the
// plan, gets the same "No conflict exists" message. When every conflict is answered, an answer for
// the clean path overrides its automatic merge.
TEST_F(ReviewTest, ResolveWithChoices) {
  core::TreeSnapshot b = tree({file("clean", kBase), file("text", kBase), file("bin", "a\0"), file("plain", "p\n")});
  core::TreeSnapshot o = tree({file("clean", kOriginFirst), file("text", kOriginFirst),
                               file("bin", std::string("o\0", 2)), file("plain", "p\n")});
  core::TreeSnapshot s = tree({file("clean", kSessionLast), file("text", kSessionFirst),
                               file("bin", std::string("s\0", 2)), file("plain", "P\n")});
  struct Case {
    const char* name;
    Choices choices;
    std::string error;  // empty: succeeds
    bool ready;
  } cases[] = {
      {"no choices", {}, "", false},
      {"merged on binary", {{"bin", {Resolution::Choice::Merged, "x"}}}, "This conflict requires a whole-path choice"},
      {"not a conflict", {{"plain", {Resolution::Choice::Origin, ""}}}, "No conflict exists at plain"},
      {"not planned", {{"nowhere", {Resolution::Choice::Origin, ""}}}, "No conflict exists at nowhere"},
      {"all answered",
       {{"bin", {Resolution::Choice::Origin, ""}},
        {"clean", {Resolution::Choice::Origin, ""}},
        {"text", {Resolution::Choice::Merged, "mine\n"}}},
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto analysis = analyze(*store_, b, o, s, digests(b, o, s));
    ASSERT_TRUE(analysis.has_value());
    auto merged = resolve(*store_, *analysis, b, o, s, digests(b, o, s), c.choices);
    if (!c.error.empty()) {
      ASSERT_FALSE(merged.has_value());
      EXPECT_EQ(merged.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(merged.has_value()) << merged.error().message();
    EXPECT_EQ(analysis->ready, c.ready);
    EXPECT_EQ(merged->has_value(), c.ready);
    if (!c.ready) continue;
    const core::TreeSnapshot& m = **merged;
    EXPECT_EQ(text_of(m, "bin"), std::string("o\0", 2));
    EXPECT_EQ(text_of(m, "clean"), kOriginFirst);  // the origin overrides a clean merge
    EXPECT_EQ(text_of(m, "text"), "mine\n");
    EXPECT_EQ(text_of(m, "plain"), "P\n");
    const Change* clean = change_at(*analysis, "clean");
    // The clean path keeps kind "modified" and its entry in `automatic`, but its resolution
    // becomes the reviewer's choice.
    EXPECT_EQ(clean->kind, "modified");
    EXPECT_EQ(clean->resolution, "origin");
    EXPECT_TRUE(analysis->automatic.contains("clean"));
    EXPECT_EQ(change_at(*analysis, "text")->merged_text, "mine\n");
  }

  // A plan built from other trees than the analysis's.
  auto analysis = analyze(*store_, b, o, s, digests(b, o, s));
  core::TreeSnapshot other = tree({file("plain", "changed\n")});
  // Passing a different session tree and its digests, which no longer match the plan in the
  // analysis, must fail before anything is resolved.
  auto r = resolve(*store_, *analysis, b, o, other, digests(b, o, other), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "The reviewed trees changed");
}

TEST_F(ReviewTest, RunReviewRecordAndChoicesFile) {
  core::TreeSnapshot b = tree({file("f", kBase)}), o = tree({file("f", kOriginFirst)}),
                     s = tree({file("f", kSessionFirst)});
  // run_review loads snapshots by digest, so the three trees are stored first.
  core::Digest db = stored(b), dor = stored(o), ds = stored(s);
  auto pending = run_review(*store_, db, dor, ds, std::nullopt);
  ASSERT_TRUE(pending.has_value()) << pending.error().message();
  EXPECT_THAT(*pending, HasSubstr("\"ready\":false"));
  EXPECT_TRUE(pending->ends_with(",\"merged\":null}"));
  EXPECT_EQ(pending->rfind("{\"analysis\":{\"plan\":", 0), 0u);

  testing::write_file(tmp_ / "choices.json", R"({"f":{"choice":"merged","text":"settled\n"}})");
  auto done = run_review(*store_, db, dor, ds, tmp_ / "choices.json");
  ASSERT_TRUE(done.has_value()) << done.error().message();
  const std::string tail = ",\"merged\":\"";
  size_t at = done->rfind(tail);
  ASSERT_NE(at, std::string::npos);
  // A merged digest is the 64 characters between `"merged":"` and the closing quote.
  auto merged_digest = core::Digest::from_str(done->substr(at + tail.size(), 64));
  ASSERT_TRUE(merged_digest.has_value());
  auto merged = load_stored_snapshot(*store_, *merged_digest);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(text_of(*merged, "f"), "settled\n");

  auto missing = run_review(*store_, db, dor, ds, tmp_ / "nope.json");
  ASSERT_FALSE(missing.has_value());
  // A missing choices file is an Io error for that path. A syntax error in the file comes back as
  // the json::Error alternative.
  EXPECT_EQ(missing.error().message(), common::IoError::at_path(ENOENT, tmp_ / "nope.json").message());
  testing::write_file(tmp_ / "bad.json", "{");
  auto bad = run_review(*store_, db, dor, ds, tmp_ / "bad.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(std::holds_alternative<common::json::Error>(bad.error().value()));
}

// A stored snapshot need not be in the compact form: the plan still names
// each tree by the digest of its compact text, so the answer is the one for
// the compact texts, whichever tree is stored in another form.
TEST_F(ReviewTest, StoredSnapshotsInAnotherFormGiveTheSameAnswer) {
  // Each tree in turn is stored as "{ " plus the rest of its compact JSON. Those bytes differ, so
  // the digest differs. The whole output string must still equal the run in which all three trees
  // were stored compactly.
  core::TreeSnapshot b = tree({file("f", kBase), file("g", kBase)}),
                     o = tree({file("f", kOriginFirst), file("g", kOriginFirst)}),
                     s = tree({file("f", kSessionFirst), file("g", kSessionLast)});
  testing::write_file(tmp_ / "choices.json", R"({"f":{"choice":"origin"}})");
  const core::Digest compact[3] = {stored(b), stored(o), stored(s)};
  auto expected = run_review(*store_, compact[0], compact[1], compact[2], tmp_ / "choices.json");
  ASSERT_TRUE(expected.has_value()) << expected.error().message();
  ASSERT_THAT(*expected, HasSubstr(",\"merged\":\""));
  const core::TreeSnapshot* trees[3] = {&b, &o, &s};
  for (int i = 0; i < 3; ++i) {
    auto json = trees[i]->to_json();
    ASSERT_TRUE(json.has_value());
    auto spaced = store_->put_bytes("{ " + json->substr(1));
    ASSERT_TRUE(spaced.has_value());
    core::Digest digests[3] = {compact[0], compact[1], compact[2]};
    digests[i] = *spaced;
    auto answer = run_review(*store_, digests[0], digests[1], digests[2], tmp_ / "choices.json");
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(*answer, *expected) << i;
  }
}

// Runs each review with a fake `git` first on PATH.
class FakeGitTest : public ReviewTest {
 protected:
  // Merge directories are created under TMPDIR, so pointing it at an empty directory lets each
  // test see whether any is left behind. PATH is changed only by fake_git.
  void SetUp() override {
    ReviewTest::SetUp();
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    bin_ = tmp_ / "bin";
    testing::make_dirs(bin_);
    merge_tmp_ = tmp_ / "mergetmp";
    testing::make_dirs(merge_tmp_);
    const char* tmpdir = std::getenv("TMPDIR");
    saved_tmpdir_ = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
    ::setenv("TMPDIR", merge_tmp_.c_str(), 1);
  }
  // Restores both variables, unsetting TMPDIR if it was not set before, so later tests run the
  // real git with the real temporary directory.
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  // The script is written executable and its directory is put ahead of the saved PATH, so it is
  // found before any real git.
  void fake_git(const std::string& body) {
    testing::write_file(bin_ + "/git", "#!/bin/sh\n" + body + "\n", 0755);
    ::setenv("PATH", (bin_ + ":" + saved_path_).c_str(), 1);
  }
  // Both sides edit line one of the same text, so the analysis has to run a text merge.
  WorkspaceResult<Analysis> review_conflict() {
    core::TreeSnapshot b = tree({file("f", kBase)}), o = tree({file("f", kOriginFirst)}),
                       s = tree({file("f", kSessionFirst)});
    return analyze(*store_, b, o, s, digests(b, o, s));
  }

  std::string bin_, merge_tmp_, saved_path_;
  std::optional<std::string> saved_tmpdir_;
};

// Status 0 is a clean merge. Statuses 1 and 127 still use the output, but leave the conflict open.
// 128 and above fail, and a signal interrupts. Output that is not UTF-8 is refused for statuses 0
// and 1, while status 128 is reported as a failure first.
TEST_F(FakeGitTest, ExitStatusesAreJudged) {
  struct Case {
    const char* script;
    std::string error;  // empty: the merge result is used
    bool clean;
  } cases[] = {
      {"pwd; exit 0", "", true},
      {"pwd; exit 1", "", false},
      {"pwd; exit 127", "", false},
      {"exit 128", "Text merge failed"},
      {"exit 255", "Text merge failed"},
      {"kill -TERM $$", "Text merge was interrupted"},
      {"printf '\\377'; exit 0", "Text merge produced invalid UTF-8"},
      {"printf '\\377'; exit 1", "Text merge produced invalid UTF-8"},
      {"printf '\\377'; exit 128", "Text merge failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    fake_git(c.script);
    auto analysis = review_conflict();
    if (!c.error.empty()) {
      ASSERT_FALSE(analysis.has_value());
      EXPECT_EQ(analysis.error().message(), c.error);
    } else {
      ASSERT_TRUE(analysis.has_value()) << analysis.error().message();
      const Change& change = analysis->changes[0];
      // The fake printed its working directory: the merge's own directory.
      ASSERT_TRUE(change.merged_text.has_value());
      // The fake prints its working directory, which must be a fresh "verdanook-merge-" directory
      // under TMPDIR.
      EXPECT_EQ(change.merged_text->rfind(merge_tmp_ + "/verdanook-merge-", 0), 0u) << *change.merged_text;
      EXPECT_EQ(change.resolution.has_value(), c.clean);
      EXPECT_EQ(analysis->ready, c.clean);
    }
    // Every merge directory is gone, whatever happened.
    EXPECT_TRUE(std::filesystem::is_empty(merge_tmp_));
  }
}

TEST_F(FakeGitTest, FixedArguments) {
  // Each argument is printed on its own line, so the merged text is the argument list.
  fake_git("printf '%s\\n' \"$@\"; exit 0");
  auto args = review_conflict();
  ASSERT_TRUE(args.has_value());
  std::string text = *args->changes[0].merged_text;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  // Nine fixed arguments are followed by the three file paths, named origin, base and workspace in
  // that order.
  ASSERT_EQ(lines.size(), 12u) << text;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 9),
            (std::vector<std::string>{"merge-file", "--stdout", "--diff3", "-L", "Current origin", "-L", "Baseline",
                                      "-L", "Session workspace"}));
  EXPECT_TRUE(lines[9].ends_with("/origin"));
  EXPECT_TRUE(lines[10].ends_with("/base"));
  EXPECT_TRUE(lines[11].ends_with("/workspace"));
}

// Failures of the merge's own files are the system's errors, never a
// silent success with no text.
TEST_F(FakeGitTest, UnusableTemporaryDirectoryIsTheSystemsError) {
  fake_git("exit 0");
  testing::write_file(tmp_ / "plain", "");
  // A TMPDIR that does not exist gives ENOENT, and one that is a plain file gives ENOTDIR. Either
  // comes back as the system's message, not as an empty merge.
  const std::pair<std::string, std::string> cases[] = {
      {tmp_ / "missing", "No such file or directory (os error " + std::to_string(ENOENT) + ")"},
      {tmp_ / "plain", "Not a directory (os error " + std::to_string(ENOTDIR) + ")"},
  };
  for (const auto& [root, expected] : cases) {
    SCOPED_TRACE(root);
    ::setenv("TMPDIR", root.c_str(), 1);
    auto analysis = review_conflict();
    ASSERT_FALSE(analysis.has_value());
    EXPECT_EQ(analysis.error().message(), expected);
  }
}

TEST_F(FakeGitTest, GitMissingFromPath) {
  ::setenv("PATH", bin_.c_str(), 1);  // an empty directory
  core::TreeSnapshot b = tree({file("f", "a\n")}), o = tree({file("f", "a\n")}), s = tree({file("f", "b\n")});
  auto plain = analyze(*store_, b, o, s, digests(b, o, s));
  EXPECT_TRUE(plain.has_value());
  auto conflict = review_conflict();
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().message(), "No such file or directory (os error " + std::to_string(ENOENT) + ")");
}

}  // namespace
}  // namespace verdanook::workspace
