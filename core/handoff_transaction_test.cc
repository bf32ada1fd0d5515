/*
 * Builds on-disk layouts of a handoff left half done and checks what SessionRepository::open,
 * which runs recovery, leaves behind. Each RecoveryCase writes a session record (archived or
 * active), the journal from journal_for and the trees from old_tree and new_tree, then opens the
 * repository. A case with a message must be refused with exactly that text, keep its journal and
 * leave a listing of every name unchanged. Any other case must open and leave neither journal nor
 * transaction directory, with the old or new tree at the origin. Further suites cover journal
 * rules, strict parsing, size limits, session order, traced syscall order, descriptor flags and
 * the two mode walkers.
 */
#include "core/handoff_transaction.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/atomic_fs.h"
#include "core/repository.h"
#include "core/session_test_support.h"
#include "tests/support/syscall_trace.h"
#include "tests/support/testing.h"

namespace verdanook::core {
namespace {

using namespace session_testing;

// The old tree (the origin before the handoff) keeps lib/node_modules, which
// the new tree left out; the handoff moved it into the replacement.
void old_tree(const std::string& dir, bool with_excluded) {
  // The chmods come after every name is made, because once lib is 0555 nothing more can be created
  // in it. The top's 0750 is the origin mode that rolled_back later expects.
  testing::make_dirs(dir + "/lib");
  testing::make_dirs(dir + "/docs");
  testing::write_file(dir + "/a.txt", "old");
  testing::write_file(dir + "/lib/x.txt", "x");
  // Across the cases usually one of the two trees holds lib/node_modules, and journal_for lists it
  // as excluded, so a rollback has to move it into the old tree when it is on the new side.
  if (with_excluded) {
    testing::make_dirs(dir + "/lib/node_modules");
    testing::write_file(dir + "/lib/node_modules/pkg.js", "pkg");
  }
  ::chmod((dir + "/lib").c_str(), 0555);
  ::chmod((dir + "/docs").c_str(), 0500);
  ::chmod(dir.c_str(), 0750);
}
// Differs from the old tree in a.txt's content ("new") and in having src, so the checks can tell
// which tree ended at the origin; both of its directories end read-only.
void new_tree(const std::string& dir, bool with_excluded) {
  testing::make_dirs(dir + "/src");
  testing::make_dirs(dir + "/lib");
  testing::write_file(dir + "/a.txt", "new");
  testing::write_file(dir + "/src/m.c", "m");
  if (with_excluded) {
    testing::make_dirs(dir + "/lib/node_modules");
    testing::write_file(dir + "/lib/node_modules/pkg.js", "pkg");
  }
  ::chmod((dir + "/src").c_str(), 0555);
  ::chmod((dir + "/lib").c_str(), 0555);
}

// Records the modes that old_tree and new_tree leave, each list in name order, together with the
// one excluded path. A rollback can then restore docs 0500 and lib 0555 and bring lib/node_modules
// back.
TransactionRecord journal_for(const Layout& l) {
  TransactionRecord r = l.record();
  r.backup_directory_modes = {{"docs", 0500}, {"lib", 0555}};
  r.replacement_directory_modes = {{"lib", 0555}, {"src", 0555}};
  r.excluded_paths = {"lib/node_modules"};
  return r;
}

// A missing file reads as "<absent>", so it compares unequal to any expected content and shows up
// in the failure text instead of going through read_file.
std::string read(const std::string& path) { return exists(path) ? testing::read_file(path) : "<absent>"; }

// What a successful recovery leaves; "" when it holds.
std::string rolled_back(const Layout& l) {
  // Checks the old content, the returned excluded file, the two recorded directory modes and
  // old_tree's 0750 top, and that no parked backup was made.
  if (read(l.origin() + "/a.txt") != "old") return "origin does not hold the old tree";
  if (read(l.origin() + "/lib/node_modules/pkg.js") != "pkg") return "excluded path not returned";
  if (mode_of(l.origin() + "/lib") != 0555 || mode_of(l.origin() + "/docs") != 0500) return "directory modes";
  if (mode_of(l.origin()) != 0750) return "origin mode";
  if (exists(l.destination())) return "backup destination exists";
  return "";
}
std::string committed(const Layout& l) {
  // A commit leaves the new tree in the origin and the old one parked at the backup destination.
  if (read(l.origin() + "/a.txt") != "new") return "origin does not hold the new tree";
  if (read(l.destination() + "/a.txt") != "old") return "backup destination does not hold the old tree";
  return "";
}

// A folder outside the handoff's, where links planted in its place lead.
std::string foreign(const Layout& l) { return l.base + "/foreign"; }

void plant_link(const std::string& target, const std::string& path) {
  // An ASSERT here only returns from this helper, which is why run_case checks HasFatalFailure
  // after setup.
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// The transaction directory a link to a foreign folder holding both trees,
// the origin missing: followed, the foreign backup would become the origin.
void linked_transaction_directory(const Layout& l) {
  // The foreign folder holds names matching the two trees a handoff stages, with the excluded path
  // on the new side, so a recovery that followed the link would find a complete half-done swap
  // there.
  old_tree(foreign(l) + "/origin-backup", false);
  new_tree(foreign(l) + "/replacement", true);
  plant_link(foreign(l), l.tx());
}

// Every name below the origin's parent and the foreign folder, with its type,
// a file's content and a link's target: what a refused recovery must leave
// as it was. The origin lock files that recovery creates are left out.
std::string listing(const Layout& l) {
  namespace fs = std::filesystem;
  // Lines are sorted so the result does not depend on directory iteration order, which lets two
  // listings be compared as strings.
  std::vector<std::string> lines;
  for (const std::string& top : {l.parent(), foreign(l)}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string path = it->path().string();
      // Open creates these lock files even when it refuses a layout, so they would differ between
      // the before and after listings.
      if (it->path().filename().string().starts_with(".verdanook-origin-lock-")) continue;
      // symlink_status reports a link as a link, and the iterator's default options do not descend
      // through directory links, so a planted link shows up as one line with its target.
      const fs::file_status st = it->symlink_status(ec);
      if (fs::is_symlink(st)) {
        lines.push_back(path + " -> " + fs::read_symlink(it->path(), ec).string());
      } else if (fs::is_regular_file(st)) {
        lines.push_back(path + ": " + testing::read_file(path));
      } else {
        lines.push_back(path + "/");
      }
    }
    // A walk that stops on an error (such as a top that does not exist) still yields a line, so
    // two failed walks compare equal and a change between them shows.
    if (ec) lines.push_back(top + ": " + ec.message());
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// open's error for a layout.
using Refusal = std::function<std::string(const Layout&)>;

// A set message means open must fail with exactly that text and leave the disk as it was;
// otherwise open must succeed and check, when set, must return "".
struct RecoveryCase {
  std::string name;
  bool archived;  // record archived with the journal's digest
  std::function<void(const Layout&)> setup;
  Refusal message = nullptr;  // none: opens
  std::function<std::string(const Layout&)> check = nullptr;
};
// Gives googletest a readable name to print for a parameter instead of its bytes.
void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

std::string failure_text(const std::string& text) {
  // The full text open returns for a layout recovery cannot resolve, with the detail quoted.
  return "handoff failed and rollback also failed: \"" + text + "\"";
}
Refusal fails(const std::string& text) {
  // For refusals whose text does not depend on the layout's temporary paths.
  return [text](const Layout&) { return failure_text(text); };
}
// A symbolic link found at `where`, where recovery would move a folder.
Refusal linked(std::function<std::string(const Layout&)> where) {
  // The path comes from the layout, so the expected message holds the real temporary path that
  // recovery reports.
  return [where](const Layout& l) { return failure_text("symbolic link in place of a handoff folder: " + where(l)); };
}

// Each setup leaves the disk in one state a handoff or an earlier recovery could stop in; archived
// decides whether recovery commits or rolls back.
std::vector<RecoveryCase> recovery_cases() {
  return {
      {"NotCommittedOriginUntouched",
       false,
       [](const Layout& l) {
         // Nothing was swapped: the origin still has the old tree with its excluded path, and only
         // the staged replacement has to go.
         old_tree(l.origin(), true);
         new_tree(l.replacement(), false);
       },
       {},
       rolled_back},
      {"NotCommittedSwapHalfDone",
       false,
       [](const Layout& l) {
         // The first rename was done: the old tree sits as the backup, the origin is missing, and
         // the excluded path is still in the replacement.
         old_tree(l.backup(), false);
         new_tree(l.replacement(), true);
       },
       {},
       rolled_back},
      {"NotCommittedSwapDoneParksTheNewTree",
       false,
       [](const Layout& l) {
         // Both renames were done: the new tree holds the origin and has to be moved out of the
         // way before the backup can return.
         old_tree(l.backup(), false);
         new_tree(l.origin(), true);
       },
       {},
       rolled_back},
      {"NotCommittedBackupAlreadyWritable",
       false,
       [](const Layout& l) {
         // The chmods below make backup directories writable although the journal still records
         // 0500/0555; rolled_back expects the recorded modes, so they are set whatever the current
         // ones are.
         old_tree(l.backup(), false);
         new_tree(l.replacement(), true);
         ::chmod((l.backup() + "/lib").c_str(), 0755);
         ::chmod((l.backup() + "/docs").c_str(), 0755);
       },
       {},
       rolled_back},
      {"NotCommittedExcludedAlreadyBack",
       false,
       [](const Layout& l) {
         // The excluded path is already back in the old tree and absent from the replacement, so
         // returning it has nothing to move and must not fail.
         old_tree(l.backup(), true);
         new_tree(l.replacement(), false);
       },
       {},
       rolled_back},
      {"NotCommittedTransactionDirectoryGone",
       false,
       [](const Layout& l) { old_tree(l.origin(), true); },
       {},
       rolled_back},
      {"NotCommittedAllThreeExist", false,
       [](const Layout& l) {
         // With origin, backup and replacement all present there is no single way back, so the
         // layout is refused.
         old_tree(l.backup(), false);
         new_tree(l.replacement(), true);
         new_tree(l.origin(), true);
       },
       fails("origin, backup, and replacement all exist")},
      {"NotCommittedOriginAndBackupMissing", false, [](const Layout& l) { new_tree(l.replacement(), true); },
       fails("both origin and transaction backup are missing")},
      {"CommittedBackupNotPromoted",
       true,
       [](const Layout& l) {
         // Committed and swapped, but the backup was not yet parked; recovery only has to move it
         // to the destination.
         old_tree(l.backup(), false);
         new_tree(l.origin(), true);
       },
       {},
       committed},
      {"CommittedReplacementNotSwappedIn",
       true,
       [](const Layout& l) {
         // Committed but the origin is missing: the replacement goes to the origin and the backup
         // to the destination.
         old_tree(l.backup(), false);
         new_tree(l.replacement(), true);
       },
       {},
       committed},
      {"CommittedAlreadyPromoted",
       true,
       [](const Layout& l) {
         // Both moves were done and only an empty transaction directory is left, which recovery
         // removes.
         old_tree(l.destination(), false);
         new_tree(l.origin(), true);
         testing::make_dirs(l.tx());
       },
       {},
       committed},
      {"CommittedDestinationTaken", true,
       [](const Layout& l) {
         // The destination is already taken and renames never replace, so the backup cannot be
         // parked and the layout is refused.
         old_tree(l.backup(), false);
         old_tree(l.destination(), false);
         new_tree(l.origin(), true);
       },
       [](const Layout& l) { return failure_text("archive backup destination already exists: " + l.destination()); }},
      {"CommittedBackupDisappeared", true, [](const Layout& l) { new_tree(l.origin(), true); },
       fails("original backup disappeared before archive commit")},
      {"CommittedBothMissing", true, [](const Layout& l) { old_tree(l.backup(), false); },
       fails("committed origin and staged replacement are both missing")},
      // Symbolic links where recovery moves folders: the layout is refused
      // before anything moves, so the foreign folder stays where it is.
      {"NotCommittedTransactionDirectoryLinked", false, linked_transaction_directory, linked(&Layout::tx)},
      {"CommittedTransactionDirectoryLinked", true, linked_transaction_directory, linked(&Layout::tx)},
      // A trailing "/" would make a lookup follow the link.
      {"TransactionDirectoryLinkedSpelledWithTrailingSlash", false,
       [](const Layout& l) {
         // The foreign folder holds only an old tree, enough for the link to be worth following.
         old_tree(foreign(l) + "/origin-backup", false);
         plant_link(foreign(l), l.tx());
         TransactionRecord r = journal_for(l);
         // The journal spells these paths with a trailing "/"; validation still accepts them
         // because paths compare component by component, but the link must still be found.
         r.transaction_directory = l.tx() + "/";
         r.backup = l.backup() + "/";
         l.write_journal(r);
       },
       linked([](const Layout& l) { return l.tx() + "/"; })},
      {"NotCommittedBackupLinked", false,
       [](const Layout& l) {
         // The backup is a link to a foreign old tree while the origin holds the new tree, so a
         // rollback would move the foreign folder into the origin.
         old_tree(foreign(l), false);
         testing::make_dirs(l.tx());
         plant_link(foreign(l), l.backup());
         new_tree(l.origin(), true);
       },
       linked(&Layout::backup)},
      {"CommittedReplacementLinked", true,
       [](const Layout& l) {
         // Committed with the origin missing, so following this link would move the foreign folder
         // into the origin.
         old_tree(l.backup(), false);
         new_tree(foreign(l), true);
         plant_link(foreign(l), l.replacement());
       },
       linked(&Layout::replacement)},
      {"NotCommittedOriginToParkLinked", false,
       [](const Layout& l) {
         // The origin itself is a link; parking it before the backup returns would move the link
         // instead of a folder the handoff made.
         old_tree(l.backup(), false);
         new_tree(foreign(l), true);
         plant_link(foreign(l), l.origin());
       },
       linked(&Layout::origin)},
      // A link on the way to an excluded path in a directory the journal does
      // not list (a listed one is refused by the mode walkers), on either side.
      {"ExcludedPathReachedThroughLink", false,
       [](const Layout& l) {
         // new_tree without the excluded path leaves lib empty, so it can be removed below and
         // replaced by a link to a foreign folder that holds node_modules.
         old_tree(l.backup(), false);
         new_tree(l.replacement(), false);
         ::chmod((l.replacement() + "/lib").c_str(), 0755);
         ::rmdir((l.replacement() + "/lib").c_str());
         testing::make_dirs(foreign(l) + "/node_modules");
         testing::write_file(foreign(l) + "/node_modules/pkg.js", "foreign");
         plant_link(foreign(l), l.replacement() + "/lib");
         // lib is dropped from the replacement's mode list, so the mode walker does not meet the
         // link first and the excluded-path move is what has to refuse it.
         TransactionRecord r = journal_for(l);
         r.replacement_directory_modes = {{"src", 0555}};
         l.write_journal(r);
       },
       linked([](const Layout& l) { return l.replacement() + "/lib"; })},
      {"ExcludedPathReturnedThroughLink", false,
       [](const Layout& l) {
         // The old tree lacks a real lib: it is a link to an empty foreign folder, so returning
         // lib/node_modules would create it inside that folder.
         testing::make_dirs(l.backup() + "/docs");
         testing::write_file(l.backup() + "/a.txt", "old");
         testing::make_dirs(foreign(l));
         plant_link(foreign(l), l.backup() + "/lib");
         new_tree(l.replacement(), true);
         TransactionRecord r = journal_for(l);
         r.backup_directory_modes = {{"docs", 0500}};
         l.write_journal(r);
       },
       linked([](const Layout& l) { return l.backup() + "/lib"; })},
  };
}

// Runs one case in `base`; "" when every expectation holds.
std::string run_case(const RecoveryCase& c, const std::string& base) {
  const Layout l(base);
  testing::make_dirs(l.parent());
  // The phase is what decides commit or rollback: archived with the journal's digest commits,
  // active rolls back.
  l.write_session(c.archived ? archived_phase() : active_phase());
  l.write_journal(journal_for(l));
  c.setup(l);
  // Checked here because an ASSERT inside a setup helper only returned from that helper.
  if (::testing::Test::HasFatalFailure()) return "setup failed";
  // Taken before open so that a refused recovery can be shown to have moved nothing.
  const std::string before = listing(l);
  auto repository = SessionRepository::open(l.root());
  if (c.message) {
    const std::string expected = c.message(l);
    if (repository) return "opened, expected " + expected;
    if (repository.error().message() != expected) return "message: " + repository.error().message();
    // A refused recovery must keep the journal so the next open tries again.
    if (!exists(l.journal())) return "the journal was removed after a failure";
    if (const std::string after = listing(l); after != before) return "moved:\n" + before + "became\n" + after;
    return "";
  }
  if (!repository) return "open failed: " + repository.error().message();
  // Success also means cleanup ran to its end: the transaction directory goes first and then the
  // journal.
  if (exists(l.tx())) return "transaction directory left";
  if (exists(l.journal())) return "journal left";
  return c.check ? c.check(l) : "";
}

class RecoveryTest : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(RecoveryTest, AsCurrentUser) {
  testing::TempDir dir;
  EXPECT_EQ(run_case(GetParam(), dir.path()), "");
}

// Carries the case and its base through the void* argument, since the callback is a lambda without
// captures.
struct NobodyRun {
  const RecoveryCase* c;
  std::string base;
};

// Read-only staged directories and a backup of mode 0500/0555 directories:
// root could work around every one of them, an ordinary user cannot.
TEST_P(RecoveryTest, AsUnprivilegedUser) {
  // Switching to another user needs root; without root, AsCurrentUser already ran the case
  // unprivileged.
  if (!testing::is_root()) GTEST_SKIP() << "runs as the current user above";
  testing::TempDir dir;
  NobodyRun run{&GetParam(), dir.path()};
  const int status = testing::run_as_nobody(
      [](void* p) {
        auto* r = static_cast<NobodyRun*>(p);
        // The callback's bool is all that comes back as a result, so the problem text is written
        // to stderr where it can be read.
        const std::string problem = run_case(*r->c, r->base);
        if (!problem.empty()) std::fprintf(stderr, "%s: %s\n", r->c->name.c_str(), problem.c_str());
        return problem.empty();
      },
      &run);
  // A callback that returned true gives status 0.
  EXPECT_EQ(status, 0);
}

// Each instance is named after its case, so a failure names the layout.
INSTANTIATE_TEST_SUITE_P(States, RecoveryTest, ::testing::ValuesIn(recovery_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// ---- Journal validation -------------------------------------------------------

struct JournalCase {
  // change edits the journal before it is written; valid says whether open must accept it.
  std::string name;
  std::function<void(TransactionRecord&, const Layout&)> change;
  bool valid = false;
};
void PrintTo(const JournalCase& c, std::ostream* os) { *os << c.name; }

class JournalValidationTest : public ::testing::TestWithParam<JournalCase> {};

TEST_P(JournalValidationTest, Validates) {
  testing::TempDir dir;
  const Layout l(dir.path());
  testing::make_dirs(l.parent());
  // The origin holds the old tree and no transaction directory exists, so an accepted journal
  // leads to a plain rollback and cleanup.
  old_tree(l.origin(), true);
  l.write_session(active_phase());
  TransactionRecord r = journal_for(l);
  GetParam().change(r, l);
  l.write_journal(r);
  auto repository = SessionRepository::open(l.root());
  if (GetParam().valid) {
    EXPECT_TRUE(repository.has_value()) << repository.error().message();
    return;
  }
  ASSERT_FALSE(repository.has_value());
  // Every broken rule gives the same InvalidSnapshot text, and the journal stays for a later open.
  EXPECT_EQ(repository.error().message(), "invalid tree snapshot: \"invalid handoff transaction journal\"");
  EXPECT_TRUE(exists(l.journal()));
}

// Among the rules: 4096 is 010000, one past kMaxMode (07777), and is refused while 07777 itself
// passes; "a/../b", "/lib", "./lib/node_modules" and "" are refused as paths; a different session
// id or schema version is refused.
INSTANTIATE_TEST_SUITE_P(
    Rules, JournalValidationTest,
    ::testing::ValuesIn(std::vector<JournalCase>{
        {"AsWritten", [](TransactionRecord&, const Layout&) {}, true},
        {"PathsWithDoubledAndTrailingSeparators",
         [](TransactionRecord& r, const Layout& l) {
           // Doubled separators, a "." component and a trailing "/" still name the same
           // components, so these paths are accepted.
           r.origin = l.parent() + "//project/";
           r.replacement = l.tx() + "/./replacement";
           r.backup_destination = l.parent() + "/.verdanook-origin-backup-" + l.id.canonical() + "/";
         },
         true},
        {"SchemaVersion2", [](TransactionRecord& r, const Layout&) { r.schema_version = 2; }},
        {"OtherSessionId",
         [](TransactionRecord& r, const Layout&) { r.session_id = *common::Uuid::parse(std::string(32, 'e')); }},
        {"OtherOrigin", [](TransactionRecord& r, const Layout& l) { r.origin = l.parent() + "/other"; }},
        {"TransactionPrefixMissing",
         [](TransactionRecord& r, const Layout& l) {
           // "handof" lacks the "f" of kTransactionPrefix, so the directory is not one a handoff
           // would make; the two lines after keep its children consistent so only the prefix
           // breaks.
           r.transaction_directory = l.parent() + "/.verdanook-handof-x";
           r.replacement = r.transaction_directory + "/replacement";
           r.backup = r.transaction_directory + "/origin-backup";
         }},
        {"TransactionPrefixOnly",
         [](TransactionRecord& r, const Layout& l) {
           // The prefix with nothing after it is still accepted.
           r.transaction_directory = l.parent() + "/.verdanook-handoff-";
           r.replacement = r.transaction_directory + "/replacement";
           r.backup = r.transaction_directory + "/origin-backup";
         },
         true},
        {"TransactionElsewhere",
         [](TransactionRecord& r, const Layout& l) {
           // The right name, but placed in base rather than beside the origin.
           r.transaction_directory = l.base + "/.verdanook-handoff-x";
           r.replacement = r.transaction_directory + "/replacement";
           r.backup = r.transaction_directory + "/origin-backup";
         }},
        {"ReplacementOtherName", [](TransactionRecord& r, const Layout& l) { r.replacement = l.tx() + "/staged"; }},
        {"BackupOtherName", [](TransactionRecord& r, const Layout& l) { r.backup = l.tx() + "/backup"; }},
        {"DestinationOtherName",
         [](TransactionRecord& r, const Layout& l) { r.backup_destination = l.parent() + "/old-project"; }},
        {"OriginMode4096", [](TransactionRecord& r, const Layout&) { r.origin_mode = 4096; }},
        {"ListMode4096", [](TransactionRecord& r, const Layout&) { r.backup_directory_modes[0].second = 4096; }},
        {"ListMode7777",
         [](TransactionRecord& r, const Layout&) { r.replacement_directory_modes.push_back({"zz", 07777}); }, true},
        {"ParentInListPath", [](TransactionRecord& r, const Layout&) { r.backup_directory_modes[0].first = "a/../b"; }},
        {"AbsoluteListPath",
         [](TransactionRecord& r, const Layout&) { r.replacement_directory_modes[0].first = "/lib"; }},
        {"LeadingDotExcluded", [](TransactionRecord& r, const Layout&) { r.excluded_paths[0] = "./lib/node_modules"; }},
        {"EmptyExcluded", [](TransactionRecord& r, const Layout&) { r.excluded_paths.push_back(""); }},
    }),
    [](const auto& param_info) { return param_info.param.name; });

TEST(TransactionRecordTest, ReadsStrictly) {
  testing::TempDir dir;
  const Layout l(dir.path());
  TransactionRecord r = journal_for(l);
  const std::string text = journal_json(r);
  auto read = TransactionRecord::from_json(text);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The written journal reads back as an equal record, which is where operator== is used.
  EXPECT_EQ(*read, r);

  const struct {
    std::string json;
    std::string fragment;
  } broken[] = {
      {text.substr(0, text.size() - 1) + R"(,"origin_mode":1})", "duplicate field `origin_mode`"},
      {text + "[]", "expected end of input"},
      {std::string(text).replace(text.find("\"origin_mode\":488"), 17, "\"origin_mode\":4.0"), "expected u32"},
      {std::string(text).replace(text.find("[\"docs\",320]"), 12, "[\"docs\"]"), "invalid length 1"},
      {std::string(text).replace(text.find("[\"docs\",320]"), 12, "{\"docs\":320}"), "invalid type"},
      {text.substr(0, text.find(",\"excluded_paths\"")) + "}", "missing field `excluded_paths`"},
      {std::string(text).replace(text.find(l.id.canonical()), 36, "not-a-uuid"), "expected a UUID"},
  };
  for (const auto& b : broken) {
    auto bad = TransactionRecord::from_json(b.json);
    ASSERT_FALSE(bad.has_value()) << b.json;
    EXPECT_NE(bad.error().message().find(b.fragment), std::string::npos) << b.fragment << ": " << bad.error().message();
  }
  // The session id in another form reads as the same id.
  std::string urn = text;
  // "urn:uuid:" plus 36 characters is 45, one of the accepted id lengths, and reads as the same
  // id.
  urn.replace(urn.find(l.id.canonical()), 36, "urn:uuid:" + l.id.canonical());
  EXPECT_EQ(TransactionRecord::from_json(urn)->session_id, l.id);
}

// ---- Journal size ----------------------------------------------------------------

// The journal lists every directory of the old tree and of the new one, so a
// project with tens of thousands of directories writes one far larger than a
// record; it rolls back like any other.
TEST(JournalSizeTest, JournalOfATreeWithManyDirectoriesRecovers) {
  // Memory backing keeps fifty thousand directory syncs fast.
  testing::TempDir dir(testing::Backing::memory);  // one sync per directory
  const Layout l(dir.path());
  testing::make_dirs(l.parent());
  l.write_session(active_phase());

  // 200 groups of 250 give 50,200 directories per tree; each 3-digit number plus 245 padding
  // characters makes a 248-byte name, below the usual 255-byte name limit, so the journal grows
  // large.
  constexpr int kGroups = 200;
  constexpr int kPerGroup = 250;
  const std::string padding(245, 'd');
  // %03d fills exactly three digits for 0 to 999, which is the whole range used here.
  const auto number = [](int n) {
    char text[8];
    std::snprintf(text, sizeof text, "%03d", n);
    return std::string(text);
  };
  std::vector<DirectoryMode> modes;  // parents before children
  for (int g = 0; g < kGroups; ++g) {
    const std::string group = "g" + number(g);
    modes.push_back({group, 0555});
    for (int i = 0; i < kPerGroup; ++i) modes.push_back({group + "/" + number(i) + padding, 0500});
  }
  // Both trees get every directory at 0755 so the mode walkers meet all of them.
  for (const std::string& tree : {l.backup(), l.replacement()}) {
    testing::make_dirs(tree);
    for (const auto& [path, mode] : modes) ASSERT_EQ(::mkdir((tree + "/" + path).c_str(), 0755), 0) << path;
  }
  testing::write_file(l.backup() + "/a.txt", "old");
  testing::write_file(l.replacement() + "/a.txt", "new");
  // The excluded path is not in the mode list, so recovery has to move it without a recorded mode.
  testing::make_dirs(l.replacement() + "/g007/cache");
  testing::write_file(l.replacement() + "/g007/cache/pkg.js", "pkg");
  // The old tree as the swap left it: its recorded modes, children first.
  for (auto it = modes.rbegin(); it != modes.rend(); ++it) {
    ASSERT_EQ(::chmod((l.backup() + "/" + it->first).c_str(), it->second), 0);
  }
  TransactionRecord r = l.record();
  r.backup_directory_modes = modes;
  r.replacement_directory_modes = modes;
  r.excluded_paths = {"g007/cache"};
  const std::string text = journal_json(r);
  // At more than 1.5 times kMaxRecordFileBytes, this only opens if the journal is read under a
  // limit of its own.
  ASSERT_GT(text.size(), 3 * atomic_fs::kMaxRecordFileBytes / 2);
  l.write_journal_text(text);

  auto repository = SessionRepository::open(l.root());
  ASSERT_TRUE(repository.has_value()) << repository.error().message();
  EXPECT_FALSE(exists(l.tx()));
  EXPECT_FALSE(exists(l.journal()));
  EXPECT_EQ(read(l.origin() + "/a.txt"), "old");
  EXPECT_EQ(read(l.origin() + "/g007/cache/pkg.js"), "pkg");
  // The top's 0750 comes from the record's origin_mode, since make_dirs created the backup's top.
  EXPECT_EQ(mode_of(l.origin()), 0750u);
  for (const int g : {0, 7, kGroups - 1}) {
    // First, a middle and the last group are checked, each with its last child, covering both ends
    // of the list.
    EXPECT_EQ(mode_of(l.origin() + "/g" + number(g)), 0555u) << g;
    EXPECT_EQ(mode_of(l.origin() + "/g" + number(g) + "/" + number(kPerGroup - 1) + padding), 0500u) << g;
  }
}

// Past its limit each file is refused by its size alone, before a byte is
// read (so a sparse file serves), and nothing moves; session.json keeps its
// own small limit.
TEST(JournalSizeTest, FilesPastTheirLimitsAreRefused) {
  const struct {
    std::string name;
    std::function<std::string(const Layout&)> file;
    uint64_t limit;
  } cases[] = {
      {"journal", &Layout::journal, atomic_fs::kMaxJournalFileBytes},
      {"session record", [](const Layout& l) { return l.session_dir() + "/session.json"; },
       atomic_fs::kMaxRecordFileBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir(testing::Backing::memory);
    const Layout l(dir.path());
    testing::make_dirs(l.parent());
    l.write_session(active_phase());
    l.write_journal(journal_for(l));
    old_tree(l.backup(), false);
    new_tree(l.replacement(), true);
    const std::string file = c.file(l);
    // Extending by truncate gives a sparse file one byte past the limit, so a refusal that read it
    // would take long or fail differently.
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(c.limit + 1)), 0);
    const std::string before = listing(l);

    auto repository = SessionRepository::open(l.root());
    ASSERT_FALSE(repository.has_value());
    const std::string message = repository.error().message();
    EXPECT_TRUE(message.starts_with("filesystem operation failed: File is larger than the limit of " +
                                    std::to_string(c.limit) + " bytes"))
        << message;
    EXPECT_NE(message.find(file), std::string::npos) << message;
    // A refused read keeps the journal, and the listing shows nothing moved.
    EXPECT_TRUE(exists(l.journal()));
    EXPECT_EQ(listing(l), before);
  }
}

// ---- Recovery across sessions and entries ---------------------------------------

TEST(RecoverIncompleteTest, SkipsSessionsWithoutJournalWithoutLocking) {
  testing::TempDir dir;
  const Layout l(dir.path());
  l.write_session(active_phase());
  // A plain file among the sessions has no journal and is skipped without error.
  testing::write_file(l.sessions() + "/not-a-session", "");
  ASSERT_TRUE(SessionRepository::open(l.root()).has_value());
  // No lock file appears for the session, which shows a session without a journal was never
  // locked.
  EXPECT_FALSE(exists(l.sessions() + "/" + l.id.canonical() + ".lock"));
}

TEST(RecoverIncompleteTest, NonUuidDirectoryWithJournalFailsOpen) {
  testing::TempDir dir;
  const Layout l(dir.path());
  testing::make_dirs(l.sessions() + "/session-x");
  // "session-x" is 9 characters, which is no accepted id length, so a journal there stops open.
  testing::write_file(l.sessions() + "/session-x/handoff-transaction.json", "{}");
  auto repository = SessionRepository::open(l.root());
  ASSERT_FALSE(repository.has_value());
  EXPECT_EQ(repository.error().message(),
            "invalid tree snapshot: \"invalid session directory: invalid length: expected 32, 36, 38 or 45 "
            "characters, found 9\"");
}

TEST(RecoverIncompleteTest, NonUtf8DirectoryWithJournalFailsOpen) {
  testing::TempDir dir;
  const Layout l(dir.path());
  testing::make_dirs(l.sessions() + "/s\xff");
  testing::write_file(l.sessions() + "/s\xff/handoff-transaction.json", "{}");
  auto repository = SessionRepository::open(l.root());
  ASSERT_FALSE(repository.has_value());
  // The byte 0xFF is not UTF-8; the message shows it escaped as \xFF.
  EXPECT_EQ(repository.error().message(), "path is not portable UTF-8: \"" + l.sessions() + "/s\\xFF\"");
}

TEST(RecoverIncompleteTest, UpperCaseJournalDirectoryIsNotTheSession) {
  testing::TempDir dir;
  const Layout l(dir.path());
  std::string upper = l.id.canonical();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  testing::make_dirs(l.sessions() + "/" + upper);
  // The upper-case name reads as the same id, but open reports the canonical lower-case session as
  // not found instead of recovering from this directory.
  testing::write_file(l.sessions() + "/" + upper + "/handoff-transaction.json", "{}");
  auto repository = SessionRepository::open(l.root());
  ASSERT_FALSE(repository.has_value());
  EXPECT_EQ(repository.error().message(), "session " + l.id.canonical() + " was not found");
}

TEST(RecoverIncompleteTest, StopsAtTheFirstFailingSessionInNameOrder) {
  testing::TempDir dir;
  // Ids ending in 1 and 2 put the first session ahead in byte order.
  const Layout first(dir.path(), *common::Uuid::parse("00000000-0000-4000-8000-000000000001"));
  const Layout second(dir.path() + "/second", *common::Uuid::parse("00000000-0000-4000-8000-000000000002"));
  testing::make_dirs(first.parent());
  testing::make_dirs(second.parent());
  // The second session lives under the first's state root.
  const Layout second_here(dir.path(), second.id);
  auto second_record = second.record();
  testing::make_dirs(second_here.session_dir());
  testing::write_file(second_here.session_dir() + "/session.json",
                      session_json(second.id, second.origin(), active_phase()));
  testing::write_file(second_here.journal(), journal_json(second_record));
  old_tree(second.origin(), false);
  new_tree(second.replacement(), false);

  first.write_session(active_phase());
  TransactionRecord broken = first.record();
  // Schema version 2 breaks the first journal, so open must stop before reaching the second.
  broken.schema_version = 2;
  first.write_journal(broken);

  ASSERT_FALSE(SessionRepository::open(first.root()).has_value());
  EXPECT_TRUE(exists(second.replacement())) << "the later session was touched";
  EXPECT_TRUE(exists(second_here.journal()));

  // Once the first journal is valid and its origin exists, one open recovers both sessions.
  first.write_journal(first.record());
  old_tree(first.origin(), false);
  auto repository = SessionRepository::open(first.root());
  ASSERT_TRUE(repository.has_value()) << repository.error().message();
  EXPECT_FALSE(exists(second.tx()));
  EXPECT_FALSE(exists(second_here.journal()));
}

// Clean-up removes a link inside the staged tree as a link. (A link in
// place of the transaction directory is refused before clean-up: see the
// table above.)
TEST(RecoverIncompleteTest, CleanUpNeverFollowsLinks) {
  testing::TempDir dir;
  const Layout l(dir.path());
  const std::string outside = dir / "outside";
  testing::make_dirs(outside);
  testing::write_file(outside + "/keep", "k");
  testing::make_dirs(l.parent());
  old_tree(l.origin(), true);
  l.write_session(active_phase());
  l.write_journal(journal_for(l));
  new_tree(l.replacement(), false);
  // A link inside the staged tree that points at a folder with a file in it.
  ASSERT_EQ(::symlink(outside.c_str(), (l.replacement() + "/escape").c_str()), 0);
  auto repository = SessionRepository::open(l.root());
  ASSERT_TRUE(repository.has_value()) << repository.error().message();
  EXPECT_FALSE(exists(l.tx()));
  // The file outside survives because the link was removed as a link.
  EXPECT_EQ(read(outside + "/keep"), "k");
  EXPECT_EQ(rolled_back(l), "");
}

// A recovery killed after removing the transaction directory: only the
// journal is left, and it goes.
TEST(RecoverIncompleteTest, JournalWithoutTransactionDirectoryIsDeleted) {
  testing::TempDir dir;
  const Layout l(dir.path());
  testing::make_dirs(l.parent());
  // Everything a commit moves is already in place and no transaction directory exists, so only the
  // journal remains and it is deleted.
  old_tree(l.origin(), false);
  l.write_session(archived_phase());
  l.write_journal(l.record());
  old_tree(l.destination(), false);
  ASSERT_TRUE(SessionRepository::open(l.root()).has_value());
  EXPECT_FALSE(exists(l.journal()));
}

// ---- Order of moves, syncs and deletions, seen from outside ----------------------

constexpr const char* kTraceBase = "VERDANOOK_RECOVERY_TRACE_BASE";

TEST(RecoveryTraceTest, DISABLED_CommittedProbe) {
  // Disabled so normal runs skip it; the trace tests start it in a child with the base path in the
  // environment.
  const Layout l(std::getenv(kTraceBase));
  testing::make_dirs(l.parent());
  l.write_session(archived_phase());
  l.write_journal(l.record());
  old_tree(l.backup(), false);
  new_tree(l.origin(), true);
  testing::probe_marker();
  auto repository = SessionRepository::open(l.root());
  ASSERT_TRUE(repository.has_value()) << repository.error().message();
}

// Each move is followed by syncs of both parents; the transaction directory
// goes (and its parent is synced) before the journal does.
TEST(RecoveryTraceTest, MovesThenSyncsAndDeletesTheJournalLast) {
  if (!testing::strace_usable()) GTEST_SKIP() << testing::machine_reason("strace is missing or may not trace here");
  testing::TempDir dir;
  const Layout l(dir.path());
  const testing::Trace trace =
      testing::trace_probe("RecoveryTraceTest.DISABLED_CommittedProbe", {std::string(kTraceBase) + "=" + l.base},
                           "renameat2,fsync,unlink,unlinkat,rmdir", dir / "trace.log");
  ASSERT_EQ(trace.status, 0) << trace.output;
  std::vector<std::string> calls;
  bool moved = false;
  for (const std::string& line : trace.calls) {
    // Lines before the first rename belong to setup and are dropped, as are openat lines, leaving
    // the moves, syncs and deletions.
    moved = moved || line.starts_with("renameat2(");
    if (moved && !line.starts_with("openat(")) calls.push_back(line);
  }
  // The commit here needs one rename (backup to destination), syncs of the transaction directory
  // and its parent, removal of ".verdanook-handoff-test", a parent sync, removal of the journal
  // and a sync of the session directory.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"renameat2(", l.destination()},         {"fsync(", "<" + l.tx() + ">"},
      {"fsync(", "<" + l.parent() + ">"},      {"unlinkat(", ".verdanook-handoff-test\", AT_REMOVEDIR"},
      {"fsync(", "<" + l.parent() + ">"},      {"unlink(", l.journal()},
      {"fsync(", "<" + l.session_dir() + ">"},
  };
  // An exact count, so any extra move, sync or deletion fails the test.
  ASSERT_EQ(calls.size(), expected.size()) << ::testing::PrintToString(calls);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(calls[i].starts_with(expected[i].first)) << calls[i];
    // Synced descriptors show in the trace with their paths in angle brackets, so a fragment
    // identifies each one.
    EXPECT_NE(calls[i].find(expected[i].second), std::string::npos) << calls[i] << " lacks " << expected[i].second;
  }
}

// Every descriptor recovery opens or duplicates stays close-on-exec (a plain
// dup() drops the flag), so none can leak into a program started later.
TEST(RecoveryTraceTest, EveryDescriptorIsCloseOnExec) {
  if (!testing::strace_usable()) GTEST_SKIP() << testing::machine_reason("strace is missing or may not trace here");
  testing::TempDir dir;
  const Layout l(dir.path());
  const testing::Trace trace =
      testing::trace_probe("RecoveryTraceTest.DISABLED_CommittedProbe", {std::string(kTraceBase) + "=" + l.base},
                           "open,dup,dup2,dup3,fcntl", dir / "trace.log");
  ASSERT_EQ(trace.status, 0) << trace.output;
  // Counting makes sure the F_DUPFD checks met at least one duplicated descriptor.
  int duplicated = 0;
  for (const std::string& line : trace.calls) {
    if (line.starts_with("dup(") || line.starts_with("dup2(")) ADD_FAILURE() << line;
    if (line.starts_with("dup3(") && line.find("O_CLOEXEC") == std::string::npos) ADD_FAILURE() << line;
    if (line.starts_with("fcntl(") && line.find("F_DUPFD") != std::string::npos) {
      ++duplicated;
      EXPECT_NE(line.find("F_DUPFD_CLOEXEC"), std::string::npos) << line;
    }
    // A failed open returns -1 and creates no descriptor, so it is not checked.
    if ((line.starts_with("openat(") || line.starts_with("open(")) && line.find(" = -1 ") == std::string::npos) {
      EXPECT_NE(line.find("O_CLOEXEC"), std::string::npos) << line;
    }
  }
  EXPECT_GT(duplicated, 0);  // the sessions directory's descriptor
}

// ---- Mode walkers ----------------------------------------------------------------

TEST(TreeModesTest, LinkWhereADirectoryIsRecordedIsNotFollowed) {
  testing::TempDir dir;
  const std::string tree = dir / "tree";
  const std::string outside = dir / "outside";
  testing::make_dirs(tree);
  testing::make_dirs(outside + "/inner");
  ::chmod(outside.c_str(), 0751);
  ::chmod((outside + "/inner").c_str(), 0751);
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/lib").c_str()), 0);
  // "lib" puts the link as the last component and "lib/inner" puts it on the way; both must fail
  // with ELOOP.
  for (const std::string& recorded : {std::string("lib"), std::string("lib/inner")}) {
    auto w = make_tree_writable(tree, 0755, {{recorded, 0555}});
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message(), "filesystem operation failed: Too many levels of symbolic links (os error " +
                                       std::to_string(ELOOP) + ")");
    auto r = restore_tree_modes(tree, 0755, {{recorded, 0555}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "filesystem operation failed: Too many levels of symbolic links (os error " +
                                       std::to_string(ELOOP) + ")");
  }
  EXPECT_EQ(mode_of(outside), 0751u);
  EXPECT_EQ(mode_of(outside + "/inner"), 0751u);
  // A link as the tree's top is refused the same way.
  EXPECT_FALSE(make_tree_writable(tree + "/lib", 0755, {}).has_value());
  EXPECT_EQ(mode_of(outside), 0751u);
}

bool modes_without_owner_bits(void* p) {
  // Returns a bool because it also serves as the run_as_nobody callback.
  const std::string tree = *static_cast<std::string*>(p) + "/tree";
  testing::make_dirs(tree + "/a/b");
  // 0311 and 0000 give the owner neither read nor write, so these directories can only be walked
  // after being made writable.
  const std::vector<DirectoryMode> modes = {{"a", 0311}, {"a/b", 0000}};
  // Twice: the second pass meets the modes the first one left.
  for (int pass = 0; pass < 2; ++pass) {
    if (auto w = make_tree_writable(tree, 0700, modes); !w) {
      std::fprintf(stderr, "make_tree_writable: %s\n", w.error().message().c_str());
      return false;
    }
    // 0311|0700 is 0711 and 0000|0700 is 0700.
    if (mode_of(tree + "/a") != 0711 || mode_of(tree + "/a/b") != 0700) return false;
    // Restoring a/b before a matters here: after a returns to 0311 its owner can no longer read
    // it.
    if (auto r = restore_tree_modes(tree, 0500, modes); !r) {
      std::fprintf(stderr, "restore_tree_modes: %s\n", r.error().message().c_str());
      return false;
    }
    if (mode_of(tree + "/a/b") != 0000 || mode_of(tree + "/a") != 0311 || mode_of(tree) != 0500) return false;
  }
  return true;
}

// Root ignores permission bits, so as root the check runs as an unprivileged user and otherwise
// runs directly.
TEST(TreeModesTest, ModesWithoutOwnerReadOrWrite) {
  testing::TempDir dir;
  std::string base = dir.path();
  const int status = testing::is_root() ? testing::run_as_nobody(modes_without_owner_bits, &base)
                                        : (modes_without_owner_bits(&base) ? 0 : 1);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace verdanook::core
