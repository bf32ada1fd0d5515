/*
 * Checks each Error factory in a table: one row per case, each giving the expected kind, the exact
 * message, and whether a nested cause should exist. Further tests then confirm that the Io and
 * Json causes keep their fields, and that a digest mismatch keeps both digests in argument order.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace verdanook::core {
namespace {

Digest digest_of(std::string_view s) { return Digest::of_bytes(s); }

// Fixed bytes give a known canonical text, 01234567-89ab-cdef-0123-456789abcdef, in lower case,
// which the session row compares against.
common::Uuid sample_uuid() {
  return common::Uuid({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
}

// Says which of io_cause and json_cause should be non-null for a row; None means neither.
enum class Cause { None, Io, Json };

struct Row {
  const char* name;
  Error error;
  Error::Kind kind;
  std::string message;
  Cause cause;
};

TEST(Error, MessagesAndCauses) {
  const Digest a = digest_of("a"), b = digest_of("b");
  const std::vector<Row> rows = {
      {"io without path", Error::io_errno(ENOENT), Error::Kind::Io,
       "filesystem operation failed: No such file or directory (os error " + std::to_string(ENOENT) + ")", Cause::Io},
      {"io on a temporary file", Error::io(common::IoError::at_path(EACCES, "/s/tmp/.tmpAb'c\xFF")), Error::Kind::Io,
       "filesystem operation failed: Permission denied (os error " + std::to_string(EACCES) +
           ") at path \"/s/tmp/.tmpAb\\'c\\xFF\"",
       Cause::Io},
      {"io with its own text", Error::io(common::IoError::own("object path has no parent")), Error::Kind::Io,
       "filesystem operation failed: object path has no parent", Cause::Io},
      {"json", Error::json(common::json::Error("missing field `path` at line 1 column 2")), Error::Kind::Json,
       "manifest serialization failed: missing field `path` at line 1 column 2", Cause::Json},
      {"invalid digest: quote and backslash", Error::invalid_digest("a\"b\\c"), Error::Kind::InvalidDigest,
       "invalid SHA-256 digest \"a\\\"b\\\\c\"", Cause::None},
      {"invalid host id: tab and NUL", Error::invalid_host_id(std::string("h\tx\0y", 5)), Error::Kind::InvalidHostId,
       "invalid host identifier \"h\\tx\\0y\"", Cause::None},
      {"non-UTF-8 path: byte 0xFF", Error::non_utf8_path("dir/\xFFname"), Error::Kind::NonUtf8Path,
       "path is not portable UTF-8: \"dir/\\xFFname\"", Cause::None},
      {"unsafe path: single quote", Error::unsafe_path("../it's"), Error::Kind::UnsafePath,
       "unsafe relative path in snapshot: \"../it\\'s\"", Cause::None},
      {"unsafe symlink: two paths", Error::unsafe_symlink("link", "../b'\n"), Error::Kind::UnsafeSymlink,
       "symbolic link escapes the workspace: \"link\" -> \"../b\\'\\n\"", Cause::None},
      {"unsupported entry: combining mark", Error::unsupported_file_type("fifo-e\u0301"),
       Error::Kind::UnsupportedFileType, "unsupported filesystem entry: \"fifo-e\\u{301}\"", Cause::None},
      {"missing object", Error::missing_object(a), Error::Kind::MissingObject,
       "object " + a.to_hex() + " is missing from the store", Cause::None},
      {"digest mismatch: requested first", Error::digest_mismatch(a, b), Error::Kind::DigestMismatch,
       "object digest mismatch: expected " + a.to_hex() + ", found " + b.to_hex(), Cause::None},
      {"invalid snapshot: single quote unchanged in a text", Error::invalid_snapshot("it's\r\u200Bx"),
       Error::Kind::InvalidSnapshot, "invalid tree snapshot: \"it's\\r\\u{200b}x\"", Cause::None},
      {"invalid snapshot: plain text", Error::invalid_snapshot("entries must be unique and sorted by path"),
       Error::Kind::InvalidSnapshot, "invalid tree snapshot: \"entries must be unique and sorted by path\"",
       Cause::None},
      {"missing resolution", Error::missing_resolution("src/main file.c"), Error::Kind::MissingResolution,
       "missing conflict resolution for \"src/main file.c\"", Cause::None},
      {"destination exists: line feed", Error::destination_exists("/x/dest\n"), Error::Kind::DestinationExists,
       "destination already exists: \"/x/dest\\n\"", Cause::None},
      {"session not found", Error::session_not_found(sample_uuid()), Error::Kind::SessionNotFound,
       "session 01234567-89ab-cdef-0123-456789abcdef was not found", Cause::None},
      {"rollback failed: DEL", Error::handoff_rollback_failed("swap\x7F"), Error::Kind::HandoffRollbackFailed,
       "handoff failed and rollback also failed: \"swap\\u{7f}\"", Cause::None},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.kind(), row.kind);
    EXPECT_EQ(row.error.message(), row.message);
    // Comparing two booleans checks both ways: a cause is present exactly when the row expects
    // one.
    EXPECT_EQ(row.error.io_cause() != nullptr, row.cause == Cause::Io);
    EXPECT_EQ(row.error.json_cause() != nullptr, row.cause == Cause::Json);
  }
}

TEST(Error, CausesKeepTheNestedError) {
  const Error io = Error::io(common::IoError::at_path(ENOSPC, "t/.tmpX"));
  ASSERT_NE(io.io_cause(), nullptr);
  // The cause is the nested IoError itself, so its errno code and path are still there to read.
  EXPECT_EQ(io.io_cause()->code, ENOSPC);
  EXPECT_EQ(io.io_cause()->path, "t/.tmpX");

  const Error json = Error::json(common::json::Error("x at line 2 column 3"));
  ASSERT_NE(json.json_cause(), nullptr);
  EXPECT_EQ(json.json_cause()->message(), "x at line 2 column 3");
}

TEST(Error, DigestMismatchKeepsBothDigests) {
  const Digest requested = digest_of("requested"), found = digest_of("found");
  const Error e = Error::digest_mismatch(requested, found);
  // The first argument is the expected digest and the second the one found, which is the order the
  // message prints them in.
  EXPECT_EQ(e.expected(), requested);
  EXPECT_EQ(e.actual(), found);
}

}  // namespace
}  // namespace verdanook::core
