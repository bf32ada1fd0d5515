/*
 * Tests the workspace archive: pack writes a stored snapshot as a tar stream, and unpack reads one
 * back into an ObjectStore. Each test byte count and each refusal is checked against the fixed
 * fault texts of archive_limits.h or the core's own messages. The Raw, raw_entry and archive_of
 * helpers build archives by hand from a TarWriter header with fields patched. That lets tests make
 * entries pack never writes: other type bytes, POSIX prefixes, GNU long names, pax headers,
 * headers whose size lies, and missing end markers. text_of folds each result into one comparable
 * string. ManyObjects streams an archive too large to hold in memory, for the object-count limit.
 */
#include "workspace/archive.h"

#include <dirent.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/os_error.h"
#include "core/capture.h"
#include "core/limits.h"
#include "tests/support/string_sink.h"
#include "tests/support/testing.h"
#include "workspace/archive_limits.h"
#include "workspace/stored_snapshot.h"
#include "workspace/tar_writer.h"

namespace verdanook::workspace {
namespace {

using core::Digest;
using core::ObjectStore;
using core::TreeSnapshot;

// Object entries are named "objects/" plus this hex, and manifests record the same hex as the
// file's digest, so both sides agree on one content.
std::string hex_of(std::string_view data) { return Digest::of_bytes(data).to_hex(); }

// One raw tar entry; the header is ours with the fields patched.
struct Raw {
  std::string name;
  std::string data;
  // '0' is a regular file; tests also use '\0', '1', '2', '5', '7' and the extension types 'L',
  // 'K', 'x' and 'g'.
  char type = '0';
  std::optional<uint64_t> claimed_size;  // header size when it differs from data
  // With the POSIX magic, raw_entry also writes the version "00", and the prefix joins the name as
  // its leading folder.
  std::string_view magic = tar::kGnuMagic;
  // Copied into the 155-byte prefix field at offset 345; anything longer is cut.
  std::string prefix;
};

// The tar checksum is the unsigned sum of all 512 header bytes with its own eight bytes counted as
// spaces. It is written as six octal digits and a NUL, leaving byte 155 a space. It must be
// recomputed after every patch, or unpack reports a checksum mismatch, as the "bad checksum" case
// relies on.
void fix_checksum(std::array<char, 512>& h) {
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  std::snprintf(h.data() + 148, 8, "%06o", sum);
}

// Rounds up to whole 512-byte blocks with NULs: 13 bytes become 512, 70000 become 70144, and 0
// stays 0, so an empty entry has no data block.
std::string block_padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

// The name is cut to 99 bytes so the 100-byte name field keeps a NUL; longer names go through 'L'
// or pax entries. The header may claim a size other than the data that follows, which is how limit
// and truncation tests are made. Patches go to type at 156, magic at 257 and version at 263.
std::string raw_entry(const Raw& e) {
  auto h = TarWriter::header(e.name.substr(0, 99), e.claimed_size.value_or(e.data.size()));
  h[156] = e.type;
  std::memcpy(h.data() + 257, e.magic.data(), 6);
  if (e.magic == tar::kPosixMagic) std::memcpy(h.data() + 263, "00", 2);
  std::memcpy(h.data() + 345, e.prefix.data(), std::min<size_t>(e.prefix.size(), 155));
  fix_checksum(h);
  return std::string(h.data(), h.size()) + block_padded(e.data);
}

// Without the end marker (two zero blocks), tests can make input that stops early, or entries
// whose claimed size runs past the data.
std::string archive_of(const std::vector<Raw>& entries, bool end = true) {
  std::string out;
  for (const Raw& e : entries) out += raw_entry(e);
  if (end) out += std::string(1024, '\0');
  return out;
}

// The decimal length covers its own digits. For "path" and "manifest.json", body is 1+4+1+13+1 =
// 20; 21 has two digits giving 22, not 21, so length rises to 22, which fits: "22
// path=manifest.json\n".
std::string pax_record(std::string_view key, std::string_view value) {
  // The length counts itself.
  const size_t body = 1 + key.size() + 1 + value.size() + 1;
  size_t length = body + 1;
  while (std::to_string(length).size() + body != length) ++length;
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// Every file is listed as a regular file of mode 420 (0644) with its content's digest and length,
// and no excluded paths. Callers pass paths sorted, as unpack validates the order ("manifest out
// of order" below).
std::string manifest_json(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string json = R"({"schema_version":1,"entries":[)";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i) json += ',';
    json += R"({"path":")" + files[i].first + R"(","mode":420,"kind":{"kind":"file","digest":")" +
            hex_of(files[i].second) + R"(","length":)" + std::to_string(files[i].second.size()) + "}}";
  }
  return json + R"(],"excluded_paths":[]})";
}

Raw manifest_entry(const std::vector<std::pair<std::string, std::string>>& files) {
  return {"manifest.json", manifest_json(files)};
}
// An entry named by the content's own digest, the only object name unpack accepts.
Raw object_entry(std::string_view data) { return {"objects/" + hex_of(data), std::string(data)}; }

class ArchiveTest : public ::testing::Test {
 protected:
  // Each call reopens the same dir_/store directory, so objects put through one handle are seen by
  // the next.
  ObjectStore store() {
    auto s = ObjectStore::open(dir_ / "store");
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }
  // Unpacks from an in-memory reader into the fixture's store.
  WorkspaceResult<TreeSnapshot> unpack_bytes(std::string_view bytes) {
    auto s = store();
    common::BytesReader in(bytes);
    return unpack(s, in);
  }
  // Success and every failure become one string, so each case compares a single value.
  std::string text_of(const WorkspaceResult<TreeSnapshot>& r) { return r ? "ok" : r.error().message(); }

  // Limit tests put many objects; a store on tmpfs keeps its syncs cheap.
  testing::TempDir dir_{testing::Backing::memory};
};

// Expects from_json to fail with a JSON cause; that cause's message is what unpack reports bare,
// without the archive prefix.
std::string json_message(std::string_view text) {
  return TreeSnapshot::from_json(text).error().json_cause()->message();
}

// The full text unpack and pack report for one of the fixed archive faults.
std::string fault_text(std::string_view f) { return "invalid workspace archive: " + std::string(f); }

TEST_F(ArchiveTest, PackThenUnpackRoundTripsAndSharesContents) {
  testing::make_dirs(dir_ / "tree/sub");
  testing::write_file(dir_ / "tree/a", "same");
  testing::write_file(dir_ / "tree/sub/b", "same");
  testing::write_file(dir_ / "tree/sub/c", std::string(70000, 'x'));
  testing::write_file(dir_ / "tree/empty", "");
  auto s = store();
  auto snapshot = core::Snapshotter(s, core::CapturePolicy{}).capture(dir_ / "tree");
  ASSERT_TRUE(snapshot) << snapshot.error().message();

  testing::StringSink sink;
  const std::string& bytes = sink.bytes;
  ASSERT_TRUE(pack(s, *snapshot, sink));
  // Three distinct contents: "same" once, the big one and the empty one.
  const std::string manifest = *snapshot_json(*snapshot);
  // 512 for the manifest header plus its padded body, three object headers, one 512-byte block for
  // "same", 70144 for the 70000-byte file, and 1024 for the end marker. The empty object has a
  // header only, and "same", held by two files, goes out once.
  EXPECT_EQ(bytes.size(),
            512 + block_padded(manifest).size() + 3 * 512 + 512 + block_padded(std::string(70000, 'x')).size() + 1024);

  // A separate store, so the check on "same" shows the object came from the archive.
  auto other = ObjectStore::open(dir_ / "other");
  ASSERT_TRUE(other);
  common::BytesReader in(bytes);
  auto back = unpack(*other, in);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *snapshot);
  EXPECT_TRUE(other->open_verified(Digest::of_bytes("same")));
}

TEST_F(ArchiveTest, TreeWithoutFilesIsManifestAndEndMarker) {
  TreeSnapshot empty;
  testing::StringSink sink;
  const std::string& bytes = sink.bytes;
  auto s = store();
  ASSERT_TRUE(pack(s, empty, sink));
  // Equal bytes show pack's header matches raw_entry's defaults: type '0', GNU magic, no prefix.
  EXPECT_EQ(bytes, archive_of({{"manifest.json", *snapshot_json(empty)}}));
  EXPECT_EQ(text_of(unpack_bytes(bytes)), "ok");
}

TEST_F(ArchiveTest, PackRefusesAnObjectWhoseSizeIsNotTheRecordedLength) {
  auto s = store();
  auto digest = s.put_bytes("abc");
  ASSERT_TRUE(digest);
  TreeSnapshot snapshot;
  // The snapshot records 4 bytes for a 3-byte object.
  snapshot.entries.push_back({"f", 0644, core::FileKind{*digest, 4}});
  testing::StringSink sink;
  const std::string& bytes = sink.bytes;
  auto packed = pack(s, snapshot, sink);
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().message(), fault_text(fault::kObjectLength));
  // What went out still ends with the end marker.
  ASSERT_GE(bytes.size(), 1024u);
  // Even after a refusal, the output is a closed tar stream.
  EXPECT_EQ(bytes.substr(bytes.size() - 1024), std::string(1024, '\0'));
}

// Objects small enough to be read once and larger ones streamed after their
// verification are held to the same rule: an object whose bytes do not
// match its name, or whose length is not the recorded one, never goes out.
// What went out before it stays, ended by the end marker.
TEST_F(ArchiveTest, PackEmitsNoObjectThatFailsItsCheck) {
  // Its size puts it above core::kVerifyAheadMinBytes, so it takes the large-object path.
  const std::string large(core::kVerifyAheadMinBytes + 1000, 'L');
  std::string large_altered = large;
  large_altered[large.size() / 2] = 'M';
  // The message a digest mismatch gives: the digest the snapshot names against the digest of what
  // the file holds.
  const auto mismatch = [](std::string_view named, std::string_view held) {
    return WorkspaceError(core::Error::digest_mismatch(Digest::of_bytes(named), Digest::of_bytes(held))).message();
  };
  struct Case {
    const char* name;
    std::string content;   // what the snapshot names
    std::string held;      // what the object's file holds when packed
    uint64_t recorded;     // the length the snapshot records
    std::string error;
  } cases[] = {
      {"small, altered", "small content", "small contenT", 13, mismatch("small content", "small contenT")},
      {"small, cut short", "small content", "small", 13, mismatch("small content", "small")},
      {"small, grown", "small content", "small content and more", 13,
       mismatch("small content", "small content and more")},
      {"small by its record, large in fact", large, large, 5, fault_text(fault::kObjectLength)},
      {"large, altered", large, large_altered, large.size(), mismatch(large, large_altered)},
      {"large, longer than recorded", large, large, large.size() + 1, fault_text(fault::kObjectLength)},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store, as each overwrites an object file.
    auto s = ObjectStore::open(dir_ / ("store-" + std::to_string(++i)));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->put_bytes("first"));
    ASSERT_TRUE(s->put_bytes("last"));
    auto d = s->put_bytes(c.content);
    ASSERT_TRUE(d);
    // Overwriting after put_bytes leaves the object named by the digest of c.content while its
    // file holds c.held.
    testing::write_file(s->object_path(*d), c.held);
    TreeSnapshot snapshot;
    snapshot.entries.push_back({"a", 0644, core::FileKind{Digest::of_bytes("first"), 5}});
    snapshot.entries.push_back({"b", 0644, core::FileKind{*d, c.recorded}});
    snapshot.entries.push_back({"c", 0644, core::FileKind{Digest::of_bytes("last"), 4}});
    testing::StringSink sink;
    auto packed = pack(*s, snapshot, sink);
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().message(), c.error);
    // Only the manifest and "first" go out: "b" is refused before its header is written, "c" is
    // never reached, and the end marker still closes the stream.
    EXPECT_EQ(sink.bytes, archive_of({{"manifest.json", *snapshot_json(snapshot)}, object_entry("first")}));
  }
}

// An archive unpack would refuse is refused by pack before a byte goes out,
// with the fault unpack would report.
TEST_F(ArchiveTest, PackRefusesWhatUnpackCouldNeverImport) {
  auto s = store();
  auto digest = s.put_bytes("abc");
  ASSERT_TRUE(digest);
  // 100,000 files of one content: one object, but a manifest over its limit.
  TreeSnapshot many;
  for (int i = 0; i < 100'000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%06d", i);
    many.entries.push_back({name, 0644, core::FileKind{*digest, 3}});
  }
  // Recorded lengths are charged before any object is read.
  TreeSnapshot huge;
  // The recorded length alone equals kMaxArchiveBytes; with the manifest's bytes also charged, the
  // total passes the limit.
  huge.entries.push_back({"a", 0644, core::FileKind{Digest::of_bytes("a"), kMaxArchiveBytes}});
  struct Case {
    const char* name;
    const TreeSnapshot* snapshot;
    std::string_view fault;
  } cases[] = {
      {"manifest over its limit", &many, fault::kManifestCountOrSize},
      {"total over the import limit", &huge, fault::kImportLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t written = 0;
    // Discards the bytes and counts them. The using-declaration keeps ByteSink's other write_all
    // overloads visible beside the override.
    struct CountingSink final : ByteSink {
      size_t* count;
      using ByteSink::write_all;
      std::expected<void, common::IoError> write_all(const char*, size_t n) override {
        *count += n;
        return {};
      }
    } sink;
    sink.count = &written;
    auto packed = pack(s, *c.snapshot, sink);
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().message(), fault_text(c.fault));
    // Zero bytes shows the refusal comes before even the manifest is written.
    EXPECT_EQ(written, 0u);
  }
}

TEST_F(ArchiveTest, AcceptsWhatOtherWritersProduce) {
  const std::string data = "content";
  const std::string manifest = manifest_json({{"f", data}});
  const std::string hex = hex_of(data);
  struct Case {
    const char* what;
    std::string archive;
  };
  // Long name of the largest size: "manifest.json" padded with NULs to exactly kMaxLongNameBytes,
  // so that limit is inclusive and the padding ends the name. In the pax case, the next header
  // claims one byte, but the pax size record decides how much is read. A pax path outranks an
  // earlier long name. Input that stops without a full end marker is still accepted.
  const Case cases[] = {
      {"old type byte", archive_of({{"manifest.json", manifest, '\0'}, {"objects/" + hex, data, '\0'}})},
      {"POSIX name with prefix", archive_of({{"manifest.json", manifest, '0', {}, tar::kPosixMagic},
                                             {hex, data, '0', {}, tar::kPosixMagic, "objects"}})},
      {"GNU long name",
       archive_of({{"././@LongLink", "manifest.json", 'L'}, {"ignored", manifest}, object_entry(data)})},
      {"long name of the largest size",
       archive_of({{"././@LongLink", "manifest.json" + std::string(kMaxLongNameBytes - 13, '\0'), 'L'},
                   {"ignored", manifest},
                   object_entry(data)})},
      {"pax path and size",
       archive_of({{"PaxHeaders/m",
                    pax_record("path", "manifest.json") + pax_record("size", std::to_string(manifest.size())), 'x'},
                   {"ignored", manifest, '0', 1},
                   object_entry(data)})},
      {"pax path wins over a long name", archive_of({{"././@LongLink", "wrong", 'L'},
                                                     {"PaxHeaders/m", pax_record("path", "manifest.json"), 'x'},
                                                     {"ignored", manifest},
                                                     object_entry(data)})},
      {"no end marker", archive_of({manifest_entry({{"f", data}}), object_entry(data)}, false)},
      {"single zero block",
       archive_of({manifest_entry({{"f", data}}), object_entry(data)}, false) + std::string(512, '\0')},
  };
  for (const Case& c : cases) {
    // Each case unpacks into an empty store of its own.
    testing::TempDir fresh(testing::Backing::memory);
    auto s = ObjectStore::open(fresh / "store");
    ASSERT_TRUE(s);
    common::BytesReader in(c.archive);
    auto r = unpack(*s, in);
    EXPECT_EQ(text_of(r), "ok") << c.what;
  }
}

TEST_F(ArchiveTest, StopsReadingAfterTheEndMarker) {
  const std::string tail = "after the archive";
  // A manifest that lists nothing, so no objects are needed.
  const std::string bytes = archive_of({manifest_entry({})}) + tail;
  auto s = store();
  common::BytesReader in(bytes);
  ASSERT_TRUE(unpack(s, in));
  char rest[64];
  // The reader still holds exactly the tail, so unpack read through the end marker and no further.
  auto n = in.read(rest, sizeof rest);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(rest, *n), tail);
}

TEST_F(ArchiveTest, RefusesHostileArchives) {
  const std::string a = "alpha", b = "beta";
  const auto good_manifest = manifest_entry({{"a", a}, {"b", b}});
  // The digest of "alpha" in upper-case hex.
  const std::string upper = [&] {
    std::string h = hex_of(a);
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  }();
  // Records a length of 1 for the five bytes of "alpha".
  const std::string tampered_manifest =
      R"({"schema_version":1,"entries":[{"path":"a","mode":420,"kind":{"kind":"file","digest":")" + hex_of(a) +
      R"(","length":1}}],"excluded_paths":[]})";
  // A manifest whose excluded_paths is not empty.
  const std::string excluding = R"({"schema_version":1,"entries":[],"excluded_paths":["node_modules"]})";
  // Two directories listed as "b" before "a".
  const std::string unsorted = R"({"schema_version":1,"entries":[{"path":"b","mode":493,"kind":{"kind":"directory"}},)"
                               R"({"path":"a","mode":493,"kind":{"kind":"directory"}}],"excluded_paths":[]})";
  // The smallest valid manifest; the trailing-text case appends to it.
  const std::string at_limit = std::string(R"({"schema_version":1,"entries":[],"excluded_paths":[]})");
  // Both entries of a valid start with no end marker, for cutting short below.
  const std::string truncated = archive_of({good_manifest, object_entry(a)}, false);

  struct Case {
    const char* what;
    std::string archive;
    std::string expected;
  };
  // Entry types are checked before the manifest is required: a symbolic link alone gives the type
  // fault, while an object ahead of the manifest gives the object-path fault. Sizes are charged
  // from the header before any data is read, so those cases need no data and no end marker. 9 <<
  // 30 bytes is above the 1 << 33 (8 GiB) limit, and UINT64_MAX added to the manifest bytes
  // overflows. Cutting 612 bytes drops the last data block and ends the input inside that entry's
  // header.
  const Case cases[] = {
      {"directory entry", archive_of({good_manifest, {"objects/", "", '5'}}), fault_text(fault::kOnlyContent)},
      {"symbolic link", archive_of({{"objects/x", "", '2'}}), fault_text(fault::kOnlyContent)},
      {"hard link", archive_of({good_manifest, {"objects/" + hex_of(a), "", '1'}}), fault_text(fault::kOnlyContent)},
      {"global pax header", archive_of({{"g", pax_record("path", "manifest.json"), 'g'}, good_manifest}),
       fault_text(fault::kOnlyContent)},
      {"contiguous file", archive_of({{"manifest.json", good_manifest.data, '7'}}), fault_text(fault::kOnlyContent)},
      {"object before the manifest", archive_of({object_entry(a), good_manifest}), fault_text(fault::kObjectPath)},
      {"other name", archive_of({good_manifest, {"README", "hi"}}), fault_text(fault::kUnexpectedEntry)},
      {"short name", archive_of({good_manifest, {"objects", "hi"}}), fault_text(fault::kUnexpectedEntry)},
      {"name in a folder", archive_of({good_manifest, {"x/objects/" + hex_of(a), a}}),
       fault_text(fault::kUnexpectedEntry)},
      {"upper-case digest", archive_of({good_manifest, {"objects/" + upper, a}}), fault_text(fault::kObjectPath)},
      {"short digest", archive_of({good_manifest, {"objects/" + hex_of(a).substr(1), a}}),
       fault_text(fault::kObjectPath)},
      {"name with a trailing slash", archive_of({good_manifest, {"objects/" + hex_of(a) + "/", a}}),
       fault_text(fault::kObjectPath)},
      {"duplicate object", archive_of({good_manifest, object_entry(a), object_entry(a)}),
       fault_text(fault::kDuplicateObject)},
      {"content under another name", archive_of({good_manifest, {"objects/" + hex_of(b), a}}),
       fault_text(fault::kDigestMismatch)},
      {"missing object", archive_of({good_manifest, object_entry(a)}), fault_text(fault::kObjectsMismatch)},
      {"extra object", archive_of({good_manifest, object_entry(a), object_entry(b), object_entry("c")}),
       fault_text(fault::kObjectsMismatch)},
      {"empty archive", archive_of({}), fault_text(fault::kManifestMissing)},
      {"empty input", "", fault_text(fault::kManifestMissing)},
      {"second manifest", archive_of({good_manifest, good_manifest}), fault_text(fault::kManifestCountOrSize)},
      {"manifest excluding paths", archive_of({{"manifest.json", excluding}}), fault_text(fault::kExcludesPaths)},
      // The JSON reader's own message, bare; the core's for validation.
      {"manifest not JSON", archive_of({{"manifest.json", "{"}}), json_message("{")},
      {"manifest with text after the JSON", archive_of({{"manifest.json", at_limit + " x"}}),
       json_message(at_limit + " x")},
      {"manifest out of order", archive_of({{"manifest.json", unsorted}}),
       TreeSnapshot::from_json(unsorted)->validate().error().message()},
      {"manifest lying about a length", archive_of({{"manifest.json", tampered_manifest}, object_entry(a)}),
       fault_text(fault::kObjectLength)},
      {"entry claiming 9 GiB", archive_of({good_manifest, {"objects/" + hex_of(a), "", '0', 9ull << 30}}, false),
       fault_text(fault::kImportLimit)},
      {"sizes that overflow", archive_of({good_manifest, {"objects/" + hex_of(a), "", '0', UINT64_MAX}}, false),
       fault_text(fault::kSizeOverflow)},
      {"long name past its limit", archive_of({{"L", std::string(kMaxLongNameBytes + 1, 'a'), 'L'}}, false),
       fault_text(fault::kImportLimit)},
      {"long link name past its limit", archive_of({{"K", std::string(kMaxLongNameBytes + 1, 'a'), 'K'}}, false),
       fault_text(fault::kImportLimit)},
      {"pax header past its limit", archive_of({{"x", std::string(kMaxPaxHeaderBytes + 1, '\0'), 'x'}}, false),
       fault_text(fault::kImportLimit)},
      // The pax header's bytes count: without them the entry would fit.
      {"pax header counted in the total",
       archive_of({{"x", pax_record("comment", std::string(1000, 'c')), 'x'},
                   {"objects/" + hex_of(a), "", '0', kMaxArchiveBytes - 1000}},
                  false),
       fault_text(fault::kImportLimit)},
      {"end of input inside an entry", truncated.substr(0, truncated.size() - 512 - 100), "unexpected end of archive"},
      {"end of input inside a header", archive_of({good_manifest}, false) + std::string(100, 'x'),
       "unexpected end of archive"},
      {"bad checksum",
       [&] {
         // The header's checksum was fixed before this byte changes.
         std::string bytes = archive_of({good_manifest});
         // The first byte of the manifest's name changes without the checksum being recomputed.
         bytes[0] = 'M' + 1;
         return bytes;
       }(),
       "archive header checksum mismatch"},
  };
  // Each case unpacks into an empty store of its own.
  for (const Case& c : cases) {
    testing::TempDir fresh(testing::Backing::memory);
    auto s = ObjectStore::open(fresh / "store");
    ASSERT_TRUE(s);
    common::BytesReader in(c.archive);
    auto r = unpack(*s, in);
    EXPECT_EQ(text_of(r), c.expected) << c.what;
  }
}

TEST_F(ArchiveTest, ManifestSizeLimitIsInclusive) {
  const std::string json = R"({"schema_version":1,"entries":[],"excluded_paths":[]})";
  // Trailing spaces pad the JSON to exactly kMaxManifestBytes (8,388,608 bytes).
  std::string at_limit = json + std::string(kMaxManifestBytes - json.size(), ' ');
  EXPECT_EQ(text_of(unpack_bytes(archive_of({{"manifest.json", at_limit}}))), "ok");
  // One byte past the limit.
  at_limit += ' ';
  EXPECT_EQ(text_of(unpack_bytes(archive_of({{"manifest.json", at_limit}}))), fault_text(fault::kManifestCountOrSize));
}

TEST_F(ArchiveTest, TotalSizeLimitIsInclusive) {
  // The entry that reaches the limit exactly is admitted (and then runs out
  // of input); one byte more is refused before its data is read.
  const auto manifest = manifest_entry({});
  // The header claims what remains of kMaxArchiveBytes after the manifest, so the running total
  // hits the limit exactly.
  const uint64_t rest = kMaxArchiveBytes - manifest.data.size();
  EXPECT_EQ(text_of(unpack_bytes(archive_of({manifest, {"objects/" + std::string(64, 'a'), "", '0', rest}}, false))),
            "unexpected end of archive");
  EXPECT_EQ(
      text_of(unpack_bytes(archive_of({manifest, {"objects/" + std::string(64, 'a'), "", '0', rest + 1}}, false))),
      fault_text(fault::kImportLimit));
}

// Generates manifest + `count` distinct one-block objects lazily.
class ManyObjects final : public ObjectStore::Reader {
 public:
  // The first chunk is the manifest, listing nothing, with no end marker; objects follow it chunk
  // by chunk.
  explicit ManyObjects(uint64_t count) : count_(count) { chunk_ = archive_of({manifest_entry({})}, false); }
  // Serves at most the rest of the current chunk per call. Only when a chunk is used up is the
  // next built: an object entry, then the 1024-byte end marker, then nothing.
  std::expected<size_t, common::IoError> read(char* buffer, size_t size) override {
    if (offset_ == chunk_.size()) {
      offset_ = 0;
      if (next_ < count_) {
        // Contents "0", "1", "2", ... are distinct, so each entry is a new object of one header
        // and one data block.
        chunk_ = raw_entry(object_entry(std::to_string(next_++)));
      } else if (!ended_) {
        ended_ = true;
        chunk_ = std::string(1024, '\0');
      } else {
        // An empty chunk makes every later read return 0, the end of input.
        chunk_.clear();
      }
    }
    const size_t n = std::min(size, chunk_.size() - offset_);
    std::memcpy(buffer, chunk_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  uint64_t count_, next_ = 0;
  bool ended_ = false;
  std::string chunk_;
  size_t offset_ = 0;
};

// Counts files one level below each non-dot folder of objects_root, which is how objects are laid
// out here.
size_t count_objects(const std::string& objects_root) {
  size_t n = 0;
  DIR* top = ::opendir(objects_root.c_str());
  if (!top) return 0;
  while (dirent* fan = ::readdir(top)) {
    if (fan->d_name[0] == '.') continue;
    DIR* d = ::opendir((objects_root + "/" + fan->d_name).c_str());
    while (d && ::readdir(d)) ++n;
    if (d) {
      // Drops the "." and ".." that readdir lists in every directory.
      n -= 2;
      ::closedir(d);
    }
  }
  ::closedir(top);
  return n;
}

// kMaxAcceptedObjects + 2 objects are offered. Each is admitted while at most 100,000 were
// accepted before it, so 100,001 reach the store and the next is refused. The empty manifest would
// not match them, but the limit is reached first.
TEST_F(ArchiveTest, AdmitsOneObjectPastTheCountAndRefusesTheNext) {
  auto s = store();
  ManyObjects in(kMaxAcceptedObjects + 2);
  auto r = unpack(s, in);
  EXPECT_EQ(text_of(r), fault_text(fault::kImportLimit));
  EXPECT_EQ(count_objects(s.objects_root()), kMaxAcceptedObjects + 1);
}

}  // namespace
}  // namespace verdanook::workspace
