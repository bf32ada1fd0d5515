// TreeSnapshot: one directory tree as a JSON record.
//
// Every directory, regular file and symbolic link below a root (the root
// itself excluded), in strictly ascending byte order of path, with its
// permission bits and, for files, the digest and length of its content. The
// snapshot's identity is the SHA-256 of its compact JSON text, which is also
// its object name in the store:
//   {"schema_version":1,"entries":[{"path":"a","mode":420,"kind":{"kind":
//    "file","digest":"…","length":3}}],"excluded_paths":[]}
// Keys in exactly that order, no whitespace, strings written as
// common/json_write.h says. Changing any of this changes every identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/digest.h"
#include "core/error.h"

namespace verdanook::core {

struct DirectoryKind {
  bool operator==(const DirectoryKind&) const = default;
};
struct FileKind {
  Digest digest;
  uint64_t length = 0;
  bool operator==(const FileKind&) const = default;
};
struct SymlinkKind {
  std::string target;
  bool operator==(const SymlinkKind&) const = default;
};
// Variant order matches the JSON names: directory, file, symlink.
using EntryKind = std::variant<DirectoryKind, FileKind, SymlinkKind>;

struct TreeEntry {
  std::string path;  // components joined by "/", no leading or trailing "/"
  uint32_t mode = 0;
  EntryKind kind;

  bool is_directory() const { return std::holds_alternative<DirectoryKind>(kind); }
  bool operator==(const TreeEntry&) const = default;
};

struct TreeSnapshot {
  static constexpr uint32_t kSchemaVersion = 1;

  uint32_t schema_version = kSchemaVersion;
  std::vector<TreeEntry> entries;
  std::vector<std::string> excluded_paths;

  bool operator==(const TreeSnapshot&) const = default;

  // The compact JSON text. Json error when a string is not UTF-8.
  Result<std::string> to_json() const;
  // SHA-256 of to_json().
  Result<Digest> digest() const;
  // Checks the snapshot before it is trusted; the first failure is returned,
  // in this order: schema version; per entry, a safe path without NUL
  // (UnsafePath), a link target that passes validate_symlink and holds no NUL
  // (UnsafeSymlink), strictly ascending byte order; every proper ancestor
  // present and a directory; last, every link target resolved through the
  // snapshot's own links stays inside the root (UnsafeSymlink; so does a
  // chain of more than 40 links, a loop included). Pure; about n·d·log n for n entries of depth d.
  Result<void> validate() const;

  // Reads the JSON form (keys in any order, unknown keys ignored, every known
  // key required, repeats refused; records also as arrays in declared
  // order). Does not validate. Failures are Json errors.
  static Result<TreeSnapshot> from_json(std::string_view text);
  // The snapshot whose to_json() is exactly `text`, read without building a
  // document (stored snapshots are always in that form); nullopt for any
  // other text, which from_json hands to the general reader. Never fails.
  static std::optional<TreeSnapshot> from_compact_json(std::string_view text);
  // from_json without the compact fast path: the reader that names faults.
  static Result<TreeSnapshot> from_any_json(std::string_view text);
  // The same from an open file (a verified store object) read to its end.
  static Result<TreeSnapshot> read_from_fd(int fd);
};

// Appends one entry in compact JSON (for records that embed entries). On a
// Json error (a text that is not UTF-8) `out` is left as it was.
Result<void> append_entry_json(std::string& out, const TreeEntry& entry);

// A relative file-system path as a snapshot path: non-empty, normal
// components only (UnsafePath), each valid UTF-8 (NonUtf8Path), joined by "/".
Result<std::string> portable_path(std::string_view relative);

// The lexical check of a link target against the link's own depth: it may
// not be empty or absolute, or climb above the root. UnsafeSymlink otherwise.
Result<void> validate_symlink(std::string_view link_path, std::string_view target);

}  // namespace verdanook::core
