/*
 * Tests for TreeSnapshot, covering validation, path and link checks, JSON reading and writing,
 * digests and reading from descriptors. Parameterized tables in validate_cases() and read_cases()
 * each pin the exact first error message, so they also fix the order in which checks run. The
 * builders dir, file and link give fixed modes and one shared content digest, so cases differ only
 * in path, target and length. The compact fast path is checked against from_any_json on many texts
 * one edit away from to_json output. Through expect_same_reading, from_json must always answer
 * exactly as the general reader does.
 */
#include "core/snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/limits.h"
#include "tests/support/testing.h"

namespace verdanook::core {
namespace {

using namespace std::string_literals;

// The one digest every file() entry carries. kHex is its hex form and is spliced into the expected
// JSON texts below.
const Digest kDigest = Digest::of_bytes("content");

// The modes are octal: 0755 is 493, 0644 is 420 and 0777 is 511 in decimal. Those decimal numbers
// are what appear in the JSON texts of this file.
TreeEntry dir(std::string path) { return TreeEntry{std::move(path), 0755, DirectoryKind{}}; }
// The default length 7 is the byte count of "content". validate never compares length with digest,
// so any value works there.
TreeEntry file(std::string path, uint64_t length = 7) {
  return TreeEntry{std::move(path), 0644, FileKind{kDigest, length}};
}
TreeEntry link(std::string path, std::string target) {
  return TreeEntry{std::move(path), 0777, SymlinkKind{std::move(target)}};
}
// excluded_paths stays empty. A version other than 1 (kSchemaVersion) is used to reach the schema
// check.
TreeSnapshot snapshot(std::vector<TreeEntry> entries, uint32_t version = 1) {
  TreeSnapshot s;
  s.schema_version = version;
  s.entries = std::move(entries);
  return s;
}

// These helpers build the exact message texts and do not escape anything themselves. For a path
// holding NUL or 0xFF, the caller passes the escaped rendering the error produces, such as "..\\0"
// or "\\xFF".
std::string invalid(std::string text) { return "invalid tree snapshot: \"" + text + "\""; }
std::string unsafe_path(std::string path) { return "unsafe relative path in snapshot: \"" + path + "\""; }
std::string escapes(std::string path, std::string target) {
  return "symbolic link escapes the workspace: \"" + path + "\" -> \"" + target + "\"";
}
// The same message covers a repeated path and a descending pair, because order must be strictly
// ascending.
const std::string kUnsorted = invalid("entries must be unique and sorted by path");

// ---- validate -------------------------------------------------------------

struct ValidateCase {
  // The name becomes the gtest case suffix through the INSTANTIATE lambda, so it may hold only
  // letters, digits and underscores.
  std::string name;
  TreeSnapshot snapshot;
  std::string message;  // empty: valid
};
// gtest calls PrintTo to print a failing parameter. Printing only the name avoids dumping whole
// snapshots.
void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

std::vector<TreeEntry> link_chain(int links) {
  // l00 -> l01 -> ... -> t: resolving l00's target follows links - 1 links.
  std::vector<TreeEntry> out;
  // Names are padded to two digits so that byte order matches link order. "l09" < "l10", whereas
  // "l9" would sort after "l10", which would break ascending order for chains of ten or more.
  auto name = [](int i) { return "l" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
  // The last link points at "t", which is not an entry. A dangling target inside the root is
  // accepted.
  for (int i = 0; i < links; ++i) out.push_back(link(name(i), i + 1 < links ? name(i + 1) : "t"));
  return out;
}

// a/b -> "..", then l00 -> l01 -> ... -> "a/b/..", which leaves the root.
std::vector<TreeEntry> escaping_chain(int links) {
  // "a" < "a/b" < "l00" in byte order, so the chain can simply be appended after them.
  std::vector<TreeEntry> out = {dir("a"), link("a/b", "..")};
  for (TreeEntry& e : link_chain(links)) out.push_back(std::move(e));
  // For 30 links, l29 now points through a/b (which leads back to the root) and then ".." above
  // it. l00 reaches that through 29 further links plus a/b, which is 30 in total and within 40. So
  // the escape is found, and it is reported on l00, the first entry whose walk escapes.
  std::get<SymlinkKind>(out.back().kind).target = "a/b/..";
  return out;
}

// Each case gives the first failure validate must report, or "" for valid. Several cases hold more
// than one fault on purpose. SchemaBeforeEntries is unsorted and has an absolute path, yet version
// 2 is what gets reported.
std::vector<ValidateCase> validate_cases() {
  // HyphenSortsBeforeSolidus shows that order is plain byte comparison: '-' is 0x2D and '/' is
  // 0x2F, so "a-b" sits between "a" and its child "a/b". FortyHops uses link_chain(41): resolving
  // l00 follows 40 links and passes. link_chain(42) needs 41 hops, which is treated as a dead
  // link, so it passes too.
  return {
      {"Empty", snapshot({}), ""},
      {"SchemaBeforeEntries", snapshot({file("b"), file("a"), file("/x")}, 2), invalid("unsupported tree schema 2")},
      {"SchemaZero", snapshot({}, 0), invalid("unsupported tree schema 0")},
      {"Duplicate", snapshot({file("a"), file("a")}), kUnsorted},
      {"Descending", snapshot({file("b"), file("a")}), kUnsorted},
      {"HyphenSortsBeforeSolidus", snapshot({dir("a"), file("a-b"), file("a/b")}), ""},
      {"SolidusBeforeHyphenIsUnsorted", snapshot({dir("a"), file("a/b"), file("a-b")}), kUnsorted},
      {"BytesCompareUnsigned", snapshot({file("z"), file("\xC3\xA9")}), ""},
      {"MissingAncestor", snapshot({file("a/b")}), invalid("`a/b` has a missing directory ancestor `a`")},
      {"NonDirectoryAncestor", snapshot({file("a"), file("a/b")}), invalid("`a/b` has a non-directory ancestor `a`")},
      {"LinkIsNotADirectory", snapshot({link("a", "d"), file("a/b"), dir("d")}),
       invalid("`a/b` has a non-directory ancestor `a`")},
      {"ShortestAncestorFirst", snapshot({file("a/b/c")}), invalid("`a/b/c` has a missing directory ancestor `a`")},
      {"MiddleAncestorMissing", snapshot({dir("a"), file("a/b/c")}),
       invalid("`a/b/c` has a missing directory ancestor `a/b`")},
      {"EmptyPath", snapshot({file("")}), unsafe_path("")},
      {"AbsolutePath", snapshot({file("/x")}), unsafe_path("/x")},
      {"ParentPath", snapshot({file("../x")}), unsafe_path("../x")},
      {"CurrentDirPath", snapshot({file("./x")}), unsafe_path("./x")},
      {"ParentInside", snapshot({file("x/../y")}), unsafe_path("x/../y")},
      {"DoubleSlash", snapshot({dir("x"), file("x//y")}), ""},
      {"DoubleSlashNeedsDirectory", snapshot({file("x"), file("x//y")}),
       invalid("`x//y` has a non-directory ancestor `x`")},
      // Ancestors are looked up by their joined text, not by an alias of it.
      {"AncestorByJoinedText", snapshot({dir("x"), dir("x//y"), file("x//y/z")}),
       invalid("`x//y/z` has a missing directory ancestor `x/y`")},
      // A parent listed later is not yet known to have sound ancestors.
      {"ParentListedLaterIsCheckedToo", snapshot({file("x//y/z"), dir("x/y")}),
       invalid("`x//y/z` has a missing directory ancestor `x`")},
      {"NulInPath", snapshot({dir("..\0"s)}), unsafe_path("..\\0")},
      {"NulInsideName", snapshot({file("a\0b"s)}), unsafe_path("a\\0b")},
      // Within an entry the path is checked before the order, and every entry
      // of the first pass before any ancestor.
      {"PathBeforeOrder", snapshot({file("b"), file("a/../c")}), unsafe_path("a/../c")},
      {"FirstPassBeforeAncestors", snapshot({file("x/y"), file("b"), file("a")}), kUnsorted},
      {"TargetBeforeOrder", snapshot({file("b"), link("a", "../t")}), escapes("a", "../t")},
      {"LinkUpFromDirectory", snapshot({dir("d"), link("d/l", "../t")}), ""},
      {"LinkUpFromTop", snapshot({link("l", "../t")}), escapes("l", "../t")},
      {"LinkTwoUpFromDirectory", snapshot({dir("d"), link("d/l", "../../t")}), escapes("d/l", "../../t")},
      {"AbsoluteTarget", snapshot({link("l", "/etc/passwd")}), escapes("l", "/etc/passwd")},
      {"AbsoluteTargetDeep", snapshot({dir("d"), link("d/l", "/d")}), escapes("d/l", "/d")},
      {"EmptyTarget", snapshot({link("l", "")}), escapes("l", "")},
      {"DotTarget", snapshot({link("l", ".")}), ""},
      {"DownAndUpTarget", snapshot({link("l", "a/..")}), ""},
      {"NulInTarget", snapshot({link("l", "..\0"s)}), escapes("l", "..\\0")},
      {"NulInTargetName", snapshot({dir("d"), link("d/l", "x\0y"s)}), escapes("d/l", "x\\0y")},
      // Links met on the way are followed.
      {"ChainedEscape", snapshot({dir("a"), link("a/b", ".."), link("c", "a/b/..")}), escapes("c", "a/b/..")},
      {"ChainedEscapeBeside", snapshot({dir("a"), link("a/b", ".."), link("a/c", "b/..")}), escapes("a/c", "b/..")},
      {"ChainedEscapeThroughAlias", snapshot({dir("a"), link("a//b", ".."), link("c", "a/b/..")}),
       escapes("c", "a/b/..")},
      // b ends on c, whose own walk escapes; b comes first in the list.
      {"ChainedEscapeAtTheEnd", snapshot({dir("a"), link("a/b", ".."), link("b", "c"), link("c", "a/b/..")}),
       escapes("b", "c")},
      {"ChainedEscapeTwoLevels",
       snapshot({dir("a"), dir("a/b"), link("a/b/up", "../.."), link("a/x", "b/up/.."), link("y", "a/x")}),
       escapes("a/x", "b/up/..")},
      {"ChainStaysInside", snapshot({dir("a"), link("a/b", ".."), link("c", "a/b/a")}), ""},
      {"ChainThroughDirectoryLink", snapshot({dir("d"), link("d/l", "../t"), link("m", "d/l")}), ""},
      {"ChainDownAgain", snapshot({dir("d"), dir("d/e"), link("d/e/up", "../.."), link("x", "d/e/up/d/e/..")}), ""},
      {"UpIntoRealDirectory", snapshot({dir("a"), dir("a/b"), link("a/b/l", "../../a/b/../b")}), ""},
      {"PlainNamesGoDown", snapshot({link("l", "x/y/z/../../..")}), ""},
      {"FortyHops", snapshot(link_chain(41)), ""},
      // Past 40 links, or in a loop, the kernel gives up (ELOOP): nothing can
      // be reached through such a link, so it is harmless.
      {"FortyOneHops", snapshot(link_chain(42)), ""},
      {"Loop", snapshot({link("x", "y"), link("y", "x")}), ""},
      {"SelfLoop", snapshot({link("x", "x")}), ""},
      {"ThroughLoopIsDead", snapshot({dir("d"), link("d/x", "x"), link("y", "d/x/../..")}), ""},
      {"LongChainToEscape", snapshot(escaping_chain(30)), escapes("l00", "l01")},
  };
}

// The fixture carries no state; each parameter is one ValidateCase.
class ValidateTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTest, Validates) {
  const ValidateCase& c = GetParam();
  auto r = c.snapshot.validate();
  // The streamed message is evaluated only when the expectation fails, so error() is read only
  // when validate returned an error.
  if (c.message.empty()) {
    EXPECT_TRUE(r.has_value()) << r.error().message();
  } else {
    // ASSERT stops the test here, so the message comparison below never reads error() from a
    // success.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Test names come from ValidateCase::name, for example Cases/ValidateTest.Validates/Loop.
INSTANTIATE_TEST_SUITE_P(Cases, ValidateTest, ::testing::ValuesIn(validate_cases()),
                         [](const auto& p) { return p.param.name; });

// Besides the message, an UnsafeSymlink error carries the link path as text() and the link target
// as target().
TEST(Validate, ErrorKindsAndPayloads) {
  auto r = snapshot({dir("a"), link("a/b", ".."), link("c", "a/b/..")}).validate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::UnsafeSymlink);
  EXPECT_EQ(r.error().text(), "c");
  EXPECT_EQ(r.error().target(), "a/b/..");

  // This path has a non-UTF-8 byte and a ".." component. It is reported as UnsafePath, with the
  // byte rendered as \xFF in the message.
  r = snapshot({file("\xFF/../x")}).validate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::UnsafePath);
  EXPECT_EQ(r.error().message(), unsafe_path("\\xFF/../x"));

  // Order faults have their own kind, InvalidSnapshot, distinct from the path and link kinds.
  r = snapshot({file("b"), file("a")}).validate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::InvalidSnapshot);
}

TEST(Validate, ModesDigestsAndExcludedPathsAreNotExamined) {
  // 07777 sets every permission and special bit. The digest is all zero and the length is the
  // largest uint64_t. validate accepts all of these because it does not examine them.
  TreeSnapshot s = snapshot({TreeEntry{"a", 07777, FileKind{Digest{}, ~uint64_t{0}}}});
  // The "s" suffix keeps the NUL inside the string. Built from a plain const char*, "a\0" would
  // stop at the NUL.
  s.excluded_paths = {"../x", "", "/abs", "a\0"s};
  EXPECT_TRUE(s.validate().has_value());
}

// A tree shaped like a real project, with links that pass through each
// other in chains of up to ten.
TEST(Validate, LargeTreeWithLinks) {
  // 200 top directories d1000 to d1199. Four-digit numbers keep byte order equal to numeric order.
  // Each holds sub, 20 files f100 to f119, and sub/up, which sorts after the files because 'f' <
  // 'u'. That makes 4600 entries.
  TreeSnapshot s;
  for (int d = 0; d < 200; ++d) {
    std::string top = "d" + std::to_string(1000 + d);
    s.entries.push_back(dir(top));
    s.entries.push_back(dir(top + "/sub"));
    for (int f = 0; f < 20; ++f) s.entries.push_back(file(top + "/sub/f" + std::to_string(100 + f)));
    // Every "up" ends at the root, some through the previous one.
    std::string previous = "d" + std::to_string(999 + d);
    // From depth 2, "../.." ends at the root. Other links go to the root and then into the
    // previous top's up, which itself ends at the root. d1003/sub/up reaches d1000/sub/up through
    // three links, so chains are at most ten long.
    s.entries.push_back(link(top + "/sub/up", d % 10 == 0 ? "../.." : "../../" + previous + "/sub/up"));
  }
  // validate runs a second time only inside the failure message.
  ASSERT_TRUE(s.validate().has_value()) << s.validate().error().message();

  // "zz" sorts after every "d…" entry, so order still holds. d1199 ends in 9, so its up resolves
  // to the root through ten links down to d1190. The trailing ".." then leaves the root.
  s.entries.push_back(link("zz", "d1199/sub/up/.."));
  auto r = s.validate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), escapes("zz", "d1199/sub/up/.."));
}

// ---- validate_symlink and portable_path ------------------------------------

struct SymlinkCase {
  std::string link;
  std::string target;
  bool ok;
};
void PrintTo(const SymlinkCase& c, std::ostream* os) { *os << c.link << " -> " << c.target; }

class ValidateSymlinkTest : public ::testing::TestWithParam<SymlinkCase> {};

// validate_symlink is purely lexical. It counts the link's directory depth and walks the target's
// components, without knowing whether any of them exists or is a directory.
TEST_P(ValidateSymlinkTest, ChecksDepth) {
  const SymlinkCase& c = GetParam();
  auto r = validate_symlink(c.link, c.target);
  EXPECT_EQ(r.has_value(), c.ok) << c.link << " -> " << c.target;
  if (!r) {
    EXPECT_EQ(r.error().message(), escapes(c.link, c.target));
  }
}

// "d//e/l" with "../../t" passes, so empty components do not add depth and the link sits two
// levels down. In "d/l" with "a/./../../t", depth goes 1→2 (a), stays at 2 (.), then goes 2→1→0
// and finally down into t, so it never falls below the root. "x/../../y" fails because the second
// ".." goes below depth 0.
INSTANTIATE_TEST_SUITE_P(Cases, ValidateSymlinkTest,
                         ::testing::Values(SymlinkCase{"l", "t", true}, SymlinkCase{"l", "../t", false},
                                           SymlinkCase{"d/l", "../t", true}, SymlinkCase{"d/l", "../../t", false},
                                           SymlinkCase{"d//e/l", "../../t", true}, SymlinkCase{"l", ".", true},
                                           SymlinkCase{"l", "./", true}, SymlinkCase{"l", "a/..", true},
                                           SymlinkCase{"l", "a/../..", false}, SymlinkCase{"l", "x/../../y", false},
                                           SymlinkCase{"d/l", "./../t", true}, SymlinkCase{"d/l", "a/./../../t", true},
                                           SymlinkCase{"l", "/t", false}, SymlinkCase{"d/l", "/", false},
                                           SymlinkCase{"l", "", false}, SymlinkCase{"l", "a//b/../../", true},
                                           SymlinkCase{"l", "..", false}));

struct PortableCase {
  std::string input;
  std::string expected;  // the snapshot path, or the whole error message
  bool ok;
};
void PrintTo(const PortableCase& c, std::ostream* os) { *os << c.input; }

class PortablePathTest : public ::testing::TestWithParam<PortableCase> {};

// On failure, expected holds the whole message, so both outcomes compare one string.
TEST_P(PortablePathTest, Converts) {
  const PortableCase& c = GetParam();
  auto r = portable_path(c.input);
  ASSERT_EQ(r.has_value(), c.ok) << c.input;
  EXPECT_EQ(r ? *r : r.error().message(), c.expected);
}

// Empty components, "." components and a trailing "/" are dropped from inside the path, but a
// leading "./", a ".." anywhere, an empty input and an absolute path are refused as unsafe. For
// "\xFF/..", both rules fail and the safety error wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortablePathTest,
    ::testing::Values(PortableCase{"a", "a", true}, PortableCase{"a/b", "a/b", true}, PortableCase{"a//b", "a/b", true},
                      PortableCase{"a/./b", "a/b", true}, PortableCase{"a/b/", "a/b", true},
                      PortableCase{"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", true},
                      PortableCase{"", unsafe_path(""), false}, PortableCase{"/a", unsafe_path("/a"), false},
                      PortableCase{"./a", unsafe_path("./a"), false}, PortableCase{"../a", unsafe_path("../a"), false},
                      PortableCase{"a/..", unsafe_path("a/.."), false},
                      PortableCase{"a/\xFF", "path is not portable UTF-8: \"a/\\xFF\"", false},
                      PortableCase{"a/\xC3", "path is not portable UTF-8: \"a/\\xC3\"", false},
                      // Safety comes before the encoding.
                      PortableCase{"\xFF/..", unsafe_path("\\xFF/.."), false}));

// ---- JSON -----------------------------------------------------------------

const std::string kHex = kDigest.to_hex();

// " at line 1 column N", N being the column of the last character of the
// first occurrence of `needle` in the one-line `text`.
std::string at_end_of(const std::string& text, const std::string& needle) {
  // For text "abc" and needle "bc", i is 1 and the column is 1 + 2 = 3, the 1-based column of 'c'.
  // The EXPECT flags a case whose needle is absent, where npos would give a meaningless column.
  size_t i = text.find(needle);
  EXPECT_NE(i, std::string::npos) << needle;
  return " at line 1 column " + std::to_string(i + needle.size());
}

// Every read or write failure in this file has a message starting with this prefix.
std::string json_error(std::string what) { return "manifest serialization failed: " + what; }

struct ReadCase {
  std::string name;
  std::string text;
  std::string expected;  // compact JSON written back, or the whole error message
  bool ok;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Wraps one entry's text in a snapshot with schema 1 and no excluded paths.
std::string with_entry(const std::string& entry) {
  return R"({"schema_version":1,"entries":[)" + entry + R"(],"excluded_paths":[]})";
}

std::vector<ReadCase> read_cases() {
  // Length 3 and the shared digest give one file kind, reused both as input and as the expected
  // written form.
  const std::string file_kind = R"({"kind":"file","digest":")" + kHex + R"(","length":3})";
  const std::string file_entry = R"({"path":"f","mode":420,"kind":)" + file_kind + "}";
  std::vector<ReadCase> cases;
  // expected is what to_json writes after reading, not the input. So these cases show how reading
  // normalizes: keys in declared order, unknown keys dropped, records written as objects, and
  // digest hex in lower case.
  auto ok = [&](std::string name, std::string text, std::string written) {
    cases.push_back({std::move(name), std::move(text), std::move(written), true});
  };
  // The message is built from the expected text plus the column of needle's last character, so
  // each case points the error at a byte of its own input.
  auto fails = [&](std::string name, std::string text, std::string what, std::string needle) {
    std::string message = json_error(what + at_end_of(text, needle));
    cases.push_back({std::move(name), std::move(text), std::move(message), false});
  };

  const std::string empty = R"({"schema_version":1,"entries":[],"excluded_paths":[]})";
  ok("Empty", empty, empty);
  ok("KeysInAnyOrder",
     R"({"excluded_paths":["x"],"entries":[{"kind":{"length":3,"digest":")" + kHex +
         R"(","kind":"file"},"mode":420,"path":"f"}],"schema_version":1})",
     R"({"schema_version":1,"entries":[)" + file_entry + R"(],"excluded_paths":["x"]})");
  // The unknown keys sit at the top level, in an entry and in a kind object. A directory kind with
  // a bogus digest and a negative length still reads, because those keys are unknown for a
  // directory and are not parsed.
  ok("UnknownKeysIgnored",
     R"({"schema_version":1,"note":{"x":[1,2]},"entries":[{"path":"d","owner":"me","mode":493,"kind":)"
     R"({"kind":"directory","digest":"bogus","length":-1}},{"path":"f","mode":420,"kind":{"kind":"file","mtime":5,)"
     R"("digest":")" +
         kHex + R"(","length":3}}],"excluded_paths":[]})",
     with_entry(R"({"path":"d","mode":493,"kind":{"kind":"directory"}},)" + file_entry));
  // The array form gives the snapshot and each entry as arrays in declared order, while the kind
  // stays a tagged object.
  ok("ArrayForm", R"([1,[["d",493,{"kind":"directory"}],["f",420,)" + file_kind + R"(]],["x"]])",
     R"({"schema_version":1,"entries":[{"path":"d","mode":493,"kind":{"kind":"directory"}},)" + file_entry +
         R"(],"excluded_paths":["x"]})");
  // The general reader accepts upper-case hex and writes it back in lower case. The compact reader
  // refuses it, so this text always goes to the general reader.
  ok("UpperCaseDigest",
     with_entry(R"({"path":"f","mode":420,"kind":{"kind":"file","digest":")" + std::string(64, 'A') +
                R"(","length":3}})"),
     with_entry(R"({"path":"f","mode":420,"kind":{"kind":"file","digest":")" + std::string(64, 'a') +
                R"(","length":3}})"));
  // Schema 2, a ".." path, a symlink to "/" and a descending order all read without complaint,
  // because from_json does not validate.
  ok("NotValidated",
     R"({"schema_version":2,"entries":[{"path":"../b","mode":0,"kind":{"kind":"symlink",)"
     R"("target":"/"}},{"path":"a","mode":0,"kind":{"kind":"directory"}}],"excluded_paths":[]})",
     R"({"schema_version":2,"entries":[{"path":"../b","mode":0,"kind":{"kind":"symlink","target":"/"}},)"
     R"({"path":"a","mode":0,"kind":{"kind":"directory"}}],"excluded_paths":[]})");

  // A missing key is reported at the closing brace of the record that lacks it. Here that is the
  // whole text's last character.
  std::string t = R"({"entries":[],"excluded_paths":[]})";
  fails("MissingSchema", t, "missing field `schema_version`", t);
  t = with_entry(R"({"path":"a","kind":{"kind":"directory"}})");
  fails("MissingMode", t, "missing field `mode`", R"("directory"}})");
  t = with_entry(R"({"path":"f","mode":420,"kind":{"kind":"file","length":3}})");
  fails("MissingDigest", t, "missing field `digest`", R"("length":3})");
  t = with_entry(R"({"path":"l","mode":511,"kind":{"kind":"symlink"}})");
  fails("MissingTarget", t, "missing field `target`", R"("symlink"})");
  // The kind object has a digest but no "kind" tag, so the tag itself is reported missing.
  t = with_entry(R"({"path":"d","mode":493,"kind":{"digest":"x"}})");
  fails("MissingTag", t, "missing field `kind`", R"("x"})");
  // A repeated key is reported at the closing quote of its second occurrence.
  t = with_entry(R"({"path":"a","path":"b","mode":493,"kind":{"kind":"directory"}})");
  fails("RepeatedPath", t, "duplicate field `path`", R"("a","path")");
  t = with_entry(R"({"path":"a","mode":493,"kind":{"kind":"directory","kind":"directory"}})");
  fails("RepeatedTag", t, "duplicate field `kind`", R"("directory","kind")");
  t = R"({"schema_version":1,"entries":[],"schema_version":1,"excluded_paths":[]})";
  fails("RepeatedTopKey", t, "duplicate field `schema_version`", R"([],"schema_version")");
  t = with_entry(R"({"path":"p","mode":420,"kind":{"kind":"fifo"}})");
  fails("UnknownKind", t, "unknown variant `fifo`, expected one of `directory`, `file`, `symlink`", R"("fifo")");
  // 4294967296 is 2^32, one more than the largest u32. 4294967297 below overflows the
  // schema_version field the same way.
  t = with_entry(R"({"path":"a","mode":4294967296,"kind":{"kind":"directory"}})");
  fails("ModeTooLarge", t, "invalid value: integer `4294967296`, expected u32", "4294967296");
  t = with_entry(R"({"path":"a","mode":-1,"kind":{"kind":"directory"}})");
  fails("ModeNegative", t, "invalid value: integer `-1`, expected u32", "-1");
  t = with_entry(R"({"path":"a","mode":1.0,"kind":{"kind":"directory"}})");
  fails("ModeFloat", t, "invalid type: floating point `1.0`, expected u32", "1.0");
  t = with_entry(R"({"path":"f","mode":420,"kind":{"kind":"file","digest":")" + kHex + R"(","length":-5}})");
  fails("LengthNegative", t, "invalid value: integer `-5`, expected u64", "-5");
  t = R"({"schema_version":4294967297,"entries":[],"excluded_paths":[]})";
  fails("SchemaTooLarge", t, "invalid value: integer `4294967297`, expected u32", "4294967297");
  // A malformed digest is reported at the closing quote of its string. 65 hex digits fail the same
  // way as three letters do.
  t = with_entry(R"({"path":"f","mode":420,"kind":{"kind":"file","digest":"xyz","length":3}})");
  fails("BadDigest", t, "invalid SHA-256 digest \"xyz\"", R"("xyz")");
  t = with_entry(R"({"path":"f","mode":420,"kind":{"kind":"file","digest":")" + kHex + R"(0","length":3}})");
  fails("LongDigest", t, "invalid SHA-256 digest \"" + kHex + "0\"", kHex + "0\"");
  // The needle ":7" places the column on the 7 itself.
  t = with_entry(R"({"path":"f","mode":420,"kind":{"kind":"file","digest":7,"length":3}})");
  fails("DigestNotString", t, "invalid type: integer `7`, expected a string", ":7");
  t = with_entry(R"({"path":5,"mode":420,"kind":{"kind":"directory"}})");
  fails("PathNotString", t, "invalid type: integer `5`, expected a string", ":5");
  t = R"({"schema_version":1,"entries":{},"excluded_paths":[]})";
  fails("EntriesNotSequence", t, "invalid type: map, expected a sequence", "{}");
  t = R"({"schema_version":1,"entries":[],"excluded_paths":[1]})";
  fails("ExcludedNotString", t, "invalid type: integer `1`, expected a string", "[1");
  // The array form needs exactly three elements; two are reported at the closing bracket.
  t = R"([1,[]])";
  fails("ShortArray", t, "invalid length 2, expected struct TreeSnapshot with 3 elements", t);
  t = with_entry(R"("a")");
  fails("EntryNotRecord", t, "invalid type: string \"a\", expected struct TreeEntry", R"("a")");
  return cases;
}

class ReadJsonTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadJsonTest, Reads) {
  const ReadCase& c = GetParam();
  auto r = TreeSnapshot::from_json(c.text);
  // The streamed text is built only on failure. It shows the unexpected error, or "read" when a
  // text that should fail was accepted.
  ASSERT_EQ(r.has_value(), c.ok) << (r ? "read" : r.error().message());
  if (!r) {
    // Every reading failure, whatever its cause, has kind Json.
    EXPECT_EQ(r.error().kind(), Error::Kind::Json);
    EXPECT_EQ(r.error().message(), c.expected);
    return;
  }
  // Writing back is how a successful case shows what was read, including any normalization.
  auto written = r->to_json();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadJsonTest, ::testing::ValuesIn(read_cases()),
                         [](const auto& p) { return p.param.name; });

TEST(ReadJson, SyntaxErrorsAreJsonErrors) {
  // Covers an empty text, an unclosed object, text after the object, an unclosed array, and a raw
  // 0xFF byte inside a string.
  for (std::string text : {"", "{", R"({"schema_version":1,"entries":[],"excluded_paths":[]} x)", "[1,[],[]",
                           "{\"schema_version\":1,\"entries\":[],\"excluded_paths\":[\"\xFF\"]}"}) {
    auto r = TreeSnapshot::from_json(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), Error::Kind::Json) << text;
  }
}

TEST(ReadJson, EscapedNulReadsAndFailsValidation) {
  auto r = TreeSnapshot::from_json(with_entry(R"({"path":"..\u0000","mode":493,"kind":{"kind":"directory"}})"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->entries.at(0).path, "..\0"s);
  auto v = r->validate();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().kind(), Error::Kind::UnsafePath);
}

// Strings that exercise every escaping rule, in paths, targets and excluded
// paths.
TreeSnapshot odd_snapshot() {
  // These entries are not in ascending order and include a path with NUL, so validate would refuse
  // the snapshot. to_json and from_json do not check that. Mode 4294967295 is the largest u32, and
  // the NUL file's length is the largest u64.
  TreeSnapshot s;
  s.entries = {dir("d"),
               file("d/quote\"and\\back", 1532),
               file("ctl\x01\x08\x09\x0a\x0c\x0d\x1f\x7f", 0),
               file("nul\0x"s, ~uint64_t{0}),
               link("\xC3\xA9\xE6\x97\xA5\xF0\x9F\x99\x82\xE2\x80\xA8", "../a/\"b\"\\c\td"),
               TreeEntry{"m", 4294967295u, DirectoryKind{}}};
  s.excluded_paths = {"node_modules", "sl/ash", "\x1b[0m", ""};
  return s;
}

TEST(WriteJson, ExactText) {
  // These entries are written with modes 493, 420 and 511. The link target's quote comes out as
  // \".
  TreeSnapshot s = snapshot({dir("d"), file("d/f", 1532), link("d/l", "../t\"")});
  s.excluded_paths = {"target"};
  auto text = s.to_json();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"schema_version":1,"entries":[{"path":"d","mode":493,"kind":{"kind":"directory"}},)"
                   R"({"path":"d/f","mode":420,"kind":{"kind":"file","digest":")" +
                       kHex +
                       R"(","length":1532}},)"
                       R"({"path":"d/l","mode":511,"kind":{"kind":"symlink","target":"../t\""}}],)"
                       R"("excluded_paths":["target"]})");
  // The identity is exactly SHA-256 of the compact text, with nothing else mixed in.
  auto digest = s.digest();
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, Digest::of_bytes(*text));

  // append_entry_json adds no separator and keeps what the buffer already held.
  std::string out = "[";
  ASSERT_TRUE(append_entry_json(out, s.entries[1]).has_value());
  EXPECT_EQ(out, R"([{"path":"d/f","mode":420,"kind":{"kind":"file","digest":")" + kHex + R"(","length":1532}})");
}

TEST(WriteJson, RoundTripKeepsBytes) {
  TreeSnapshot s = odd_snapshot();
  auto text = s.to_json();
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("ctl\u0001\b\t\n\f\r\u001f)"), std::string::npos) << *text;
  auto back = TreeSnapshot::from_json(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Equality of the read result with s shows that no byte was lost, including NUL and non-ASCII.
  EXPECT_EQ(*back, s);
  auto again = back->to_json();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *text);
}

// ---- the compact fast path ------------------------------------------------

// The fast path may only ever agree with the general reader: when it reads a
// text, the general reader reads the same snapshot and writing it back gives
// the text again; from_json answers exactly as the general reader does.
void expect_same_reading(const std::string& text) {
  // The general reader is the reference, and from_compact_json is called directly so its answer
  // can be checked on its own.
  auto general = TreeSnapshot::from_any_json(text);
  auto compact = TreeSnapshot::from_compact_json(text);
  // When the fast path accepts a text, three things must hold: the general reader accepts it, both
  // results are equal, and writing the result back reproduces the text byte for byte.
  if (compact) {
    ASSERT_TRUE(general.has_value()) << text << ": " << general.error().message();
    EXPECT_EQ(*compact, *general) << text;
    auto written = compact->to_json();
    ASSERT_TRUE(written.has_value()) << text;
    EXPECT_EQ(*written, text);
  }
  // from_json tries the fast path first. Its outcome, value or message, must match the general
  // reader's exactly.
  auto read = TreeSnapshot::from_json(text);
  ASSERT_EQ(read.has_value(), general.has_value()) << text;
  if (read) {
    EXPECT_EQ(*read, *general) << text;
  } else {
    EXPECT_EQ(read.error().message(), general.error().message()) << text;
  }
}

TEST(ReadCompactJson, ReadsWhatToJsonWrites) {
  TreeSnapshot with_excluded = snapshot({file("f")});
  with_excluded.excluded_paths = {"a", "b"};
  // Schema 0 and 4294967295 are read too, because the fast path, like from_json, does not check
  // the version.
  for (const TreeSnapshot& s : {odd_snapshot(), snapshot({}), snapshot({dir("d")}, 0), with_excluded,
                                snapshot({file("f", 0), link("l", "f")}, 4294967295u)}) {
    auto text = s.to_json();
    ASSERT_TRUE(text.has_value());
    auto compact = TreeSnapshot::from_compact_json(*text);
    ASSERT_TRUE(compact.has_value()) << *text;
    EXPECT_EQ(*compact, s) << *text;
  }
}

// Texts one step away from the compact form, which the general reader may
// accept or refuse, but always on its own.
TEST(ReadCompactJson, LeavesEveryOtherFormToTheGeneralReader) {
  const std::string entry_start = R"({"schema_version":1,"entries":[{"path":")";
  // The tail closes a single file entry and an empty excluded list, with path p spliced between
  // the two parts.
  const std::string file_tail =
      R"(","mode":420,"kind":{"kind":"file","digest":")" + kHex + R"(","length":3}}],)" + R"("excluded_paths":[]})";
  auto with_path = [&](std::string path) { return entry_start + path + file_tail; };
  // Only the first occurrence of from is replaced, so each case changes exactly one spot in the
  // text.
  auto replaced = [&](std::string from, std::string to) {
    std::string t = with_path("p");
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  std::string upper_hex = kHex;
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"LeadingSpace", " " + with_path("p")},
      {"TrailingNewline", with_path("p") + "\n"},
      {"SpaceAfterColon", replaced(R"("mode":)", R"("mode": )")},
      {"KeysInOtherOrder", R"({"entries":[],"schema_version":1,"excluded_paths":[]})"},
      {"RecordAsArray", R"([1,[],[]])"},
      {"UnknownKey", replaced(R"("excluded_paths")", R"("x":0,"excluded_paths")")},
      {"RepeatedKey", replaced(R"("mode":420,)", R"("mode":420,"mode":420,)")},
      {"UpperCaseDigest", replaced(kHex, upper_hex)},
      {"ShortDigest", replaced(kHex, kHex.substr(2))},
      {"SolidusEscape", with_path(R"(a\/b)")},
      {"LetterEscape", with_path(R"(\u0041)")},
      {"UpperCaseEscape", with_path(R"(\u001F)")},
      {"LongFormOfShortEscape", with_path(R"(\u000a)")},
      {"EscapeOutsideControls", with_path(R"(\u0020)")},
      {"SurrogatePair", with_path(R"(\ud83d\ude42)")},
      {"UnknownEscape", with_path(R"(\x)")},
      {"RawControlByte", with_path("a\tb")},
      {"RawNul", with_path("a"s + '\0' + "b")},
      {"InvalidUtf8", with_path("\xC3")},
      {"OverlongUtf8", with_path("\xC0\xAF")},
      {"Surrogate", with_path("\xED\xA0\x80")},
      {"LeadingZero", replaced(":420,", ":0420,")},
      {"NegativeMode", replaced(":420,", ":-1,")},
      {"FloatMode", replaced(":420,", ":420.0,")},
      {"ExponentMode", replaced(":420,", ":4e2,")},
      {"ModeOverU32", replaced(":420,", ":4294967296,")},
      {"LengthOverU64", replaced(R"("length":3)", R"("length":18446744073709551616)")},
      {"UnknownKind", replaced(R"("file","digest")", R"("fifo","digest")")},
      {"TrailingComma", replaced("}}],", "}},],")},
      {"TrailingText", with_path("p") + "}"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // The fast path must refuse every one of these, and expect_same_reading then checks from_json
    // against the general reader.
    EXPECT_FALSE(TreeSnapshot::from_compact_json(text).has_value());
    expect_same_reading(text);
  }
}

// Every prefix, and every text one byte off, of a snapshot that uses each
// kind of entry and each escape.
TEST(ReadCompactJson, AgreesWithTheGeneralReaderNearTheCompactForm) {
  auto text = odd_snapshot().to_json();
  ASSERT_TRUE(text.has_value());
  const std::string t = *text;
  // Every proper prefix is refused. At n == 0 the empty text fails the first literal check.
  for (size_t n = 0; n < t.size(); ++n) {
    ASSERT_FALSE(TreeSnapshot::from_compact_json(t.substr(0, n)).has_value()) << n;
  }
  // at runs up to size inclusive, so insertion is also tried after the last byte.
  for (size_t at = 0; at <= t.size(); ++at) {
    if (at < t.size()) expect_same_reading(std::string(t).erase(at, 1));
    // The chosen bytes hit each structural part of the form: space, digits, quote, backslash,
    // separators, the escape letter u, a lone continuation byte 0x80, a lead byte 0xC3 and the
    // control byte 0x01.
    for (char c : {' ', '0', '9', '"', '\\', ',', '}', ']', 'u', '\x80', '\xC3', '\x01'}) {
      expect_same_reading(std::string(t).insert(at, 1, c));
      if (at < t.size()) expect_same_reading(std::string(t).replace(at, 1, 1, c));
    }
    // Stops after the first failing offset, which keeps the output to one position and names that
    // byte.
    if (::testing::Test::HasFailure()) FAIL() << "at byte " << at;
  }
}

// Python's own JSON writer, given the same object with its keys in the same
// order, must produce the same bytes, and so the same digest.
TEST(WriteJson, DigestMatchesPython) {
  testing::TempDir tmp;
  TreeSnapshot s = odd_snapshot();
  auto text = s.to_json();
  ASSERT_TRUE(text.has_value());
  testing::write_file(tmp / "snapshot.json", *text);
  // The script rebuilds each record with its keys in to_json's order. It dumps with no spaces and
  // ensure_ascii=False, so non-ASCII bytes stay raw, as they do in to_json. It then prints the
  // lower-case SHA-256 hex digest.
  const char* script = R"PY(
import hashlib, json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    o = json.load(f)
def kind(k):
    if k["kind"] == "directory":
        return {"kind": "directory"}
    if k["kind"] == "file":
        return {"kind": "file", "digest": k["digest"], "length": k["length"]}
    return {"kind": "symlink", "target": k["target"]}
s = {"schema_version": o["schema_version"],
     "entries": [{"path": e["path"], "mode": e["mode"], "kind": kind(e["kind"])} for e in o["entries"]],
     "excluded_paths": list(o["excluded_paths"])}
sys.stdout.write(hashlib.sha256(json.dumps(s, separators=(",", ":"), ensure_ascii=False).encode()).hexdigest())
)PY";
  // python3 must be on PATH. Any non-zero status fails the test with the command's output shown.
  auto result = testing::run_command({"python3", "-c", script, tmp / "snapshot.json"});
  ASSERT_EQ(result.status, 0) << result.output;
  auto digest = s.digest();
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(result.output, digest->to_hex());
}

TEST(WriteJson, NonUtf8IsAJsonError) {
  // Index 2 is the 0-based position of 0xFF in "ab\xFF". The same message is expected whether the
  // byte is in a path, a link target or an excluded path.
  const std::string message = json_error("invalid UTF-8 byte at index 2: 0xFF");
  TreeSnapshot bad_path = snapshot({file("ab\xFF")});
  TreeSnapshot bad_target = snapshot({link("l", "ab\xFF")});
  TreeSnapshot bad_excluded = snapshot({});
  bad_excluded.excluded_paths = {"ab\xFF"};
  for (const TreeSnapshot* s : {&bad_path, &bad_target, &bad_excluded}) {
    auto text = s->to_json();
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind(), Error::Kind::Json);
    EXPECT_EQ(text.error().message(), message);
    // digest() returns to_json's error unchanged.
    auto digest = s->digest();
    ASSERT_FALSE(digest.has_value());
    EXPECT_EQ(digest.error().message(), message);
  }
  // A failed entry leaves the buffer as it was.
  std::string out = "[{},";
  // The buffer already holds "[{}," to show the failed append leaves earlier content intact.
  auto r = append_entry_json(out, bad_target.entries[0]);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), message);
  EXPECT_EQ(out, "[{},");
}

// ---- read_from_fd -------------------------------------------------------------

TEST(ReadFromFd, ReadsWholeFile) {
  testing::TempDir tmp;
  TreeSnapshot s;
  s.entries.push_back(dir("d"));
  // Six-digit suffixes keep the names in ascending byte order, and each file's length is its
  // index.
  for (int i = 0; i < 3000; ++i) s.entries.push_back(file("d/file-" + std::to_string(100000 + i), i));
  auto text = s.to_json();
  ASSERT_TRUE(text.has_value());
  // The text must be larger than one read can return, so the reading loop is exercised beyond a
  // single chunk.
  ASSERT_GT(text->size(), 200000u);  // several read chunks
  testing::write_file(tmp / "s.json", *text);
  int fd = ::open((tmp / "s.json").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto back = TreeSnapshot::read_from_fd(fd);
  ::close(fd);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST(ReadFromFd, ReadsPipe) {
  const std::string text = with_entry(R"({"path":"d","mode":493,"kind":{"kind":"directory"}})");
  int fds[2];
  // A pipe gives no size to check in advance, so only reading to end of file can collect the text.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  auto back = TreeSnapshot::read_from_fd(fds[0]);
  ::close(fds[0]);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, snapshot({dir("d")}));
}

TEST(ReadFromFd, RefusesAnObjectLargerThanAnySnapshotWithoutReadingIt) {
  testing::TempDir tmp;
  // Sparse: the size is what counts, and nothing of it is read.
  testing::write_file(tmp / "huge", "");
  // truncate makes a sparse file one byte over kMaxSnapshotBytes. The message gives that limit as
  // 1073741824, which is 2^30. The refusal comes from the size alone, before any byte is read.
  ASSERT_EQ(::truncate((tmp / "huge").c_str(), static_cast<off_t>(kMaxSnapshotBytes + 1)), 0);
  int fd = ::open((tmp / "huge").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto r = TreeSnapshot::read_from_fd(fd);
  ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "filesystem operation failed: File is larger than the limit of 1073741824 bytes");
}

TEST(ReadFromFd, ReadFailureIsIo) {
  testing::TempDir tmp;
  // Opening a directory succeeds, but reading from it fails with EISDIR. The error message
  // includes the number of that errno.
  int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto r = TreeSnapshot::read_from_fd(fd);
  ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  EXPECT_EQ(r.error().message(),
            "filesystem operation failed: Is a directory (os error " + std::to_string(EISDIR) + ")");

  // -1 is never an open descriptor, so the read fails with EBADF and the same Io message format.
  auto bad_fd = TreeSnapshot::read_from_fd(-1);
  ASSERT_FALSE(bad_fd.has_value());
  EXPECT_EQ(bad_fd.error().message(),
            "filesystem operation failed: Bad file descriptor (os error " + std::to_string(EBADF) + ")");
}

}  // namespace
}  // namespace verdanook::core
