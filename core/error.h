// The core library's one error type.
//
// Fifteen variants, each with one fixed message; payload texts and paths are
// shown quoted (common/text/quote.h), digests as bare text, session identifiers in
// canonical form. Io and Json carry their nested error as a cause; nothing
// else has one. Callers print message() only.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_read.h"
#include "common/os_error.h"
#include "common/uuid.h"
#include "core/digest.h"

namespace verdanook::core {

class Error {
 public:
  enum class Kind {
    Io,
    Json,
    InvalidDigest,
    InvalidHostId,
    NonUtf8Path,
    UnsafePath,
    UnsafeSymlink,
    UnsupportedFileType,
    MissingObject,
    DigestMismatch,
    InvalidSnapshot,
    MissingResolution,
    DestinationExists,
    SessionNotFound,
    HandoffRollbackFailed,
  };

  static Error io(common::IoError e);
  static Error io_errno(int code) { return io(common::IoError::from_errno(code)); }
  static Error json(common::json::Error e);
  static Error invalid_digest(std::string text) { return Error(Kind::InvalidDigest, std::move(text)); }
  static Error invalid_host_id(std::string text) { return Error(Kind::InvalidHostId, std::move(text)); }
  static Error non_utf8_path(std::string path) { return Error(Kind::NonUtf8Path, std::move(path)); }
  static Error unsafe_path(std::string path) { return Error(Kind::UnsafePath, std::move(path)); }
  static Error unsafe_symlink(std::string path, std::string target);
  static Error unsupported_file_type(std::string path) { return Error(Kind::UnsupportedFileType, std::move(path)); }
  static Error missing_object(Digest d);
  static Error digest_mismatch(Digest expected, Digest actual);
  static Error invalid_snapshot(std::string text) { return Error(Kind::InvalidSnapshot, std::move(text)); }
  static Error missing_resolution(std::string path) { return Error(Kind::MissingResolution, std::move(path)); }
  static Error destination_exists(std::string path) { return Error(Kind::DestinationExists, std::move(path)); }
  static Error session_not_found(common::Uuid id);
  static Error handoff_rollback_failed(std::string text) { return Error(Kind::HandoffRollbackFailed, std::move(text)); }

  Kind kind() const { return kind_; }
  std::string message() const;

  // The payloads: `text` is the text or path, `target` the second path of
  // UnsafeSymlink; `expected`/`actual` the digests (MissingObject uses
  // expected).
  const std::string& text() const { return text_; }
  const std::string& target() const { return target_; }
  const Digest& expected() const { return expected_; }
  const Digest& actual() const { return actual_; }
  const common::Uuid& session() const { return session_; }

  // The cause of Io and Json; nullptr for every other variant.
  const common::IoError* io_cause() const { return io_ ? &*io_ : nullptr; }
  const common::json::Error* json_cause() const { return json_ ? &*json_ : nullptr; }

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::string target_;
  Digest expected_, actual_;
  common::Uuid session_;
  std::optional<common::IoError> io_;
  std::optional<common::json::Error> json_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for the common case of returning an errno as Io.
inline std::unexpected<Error> io_failure(int code) { return std::unexpected(Error::io_errno(code)); }
inline std::unexpected<Error> last_io_failure() { return std::unexpected(Error::io(common::IoError::last())); }

}  // namespace verdanook::core
