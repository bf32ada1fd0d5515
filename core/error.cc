/*
 * Builds Error values and renders their messages. Factories for variants with extra payload start
 * from an empty text and fill only the field that variant uses. message() switches on the kind and
 * reads only that kind's fields, quoting texts with quote_text and paths with quote_path.
 */
#include "core/error.h"

#include "common/text/quote.h"

namespace verdanook::core {

// io() is the only factory that makes Kind::Io and the only one that sets io_, so io_cause is
// non-null for Io alone.
Error Error::io(common::IoError e) {
  Error out(Kind::Io, {});
  out.io_ = std::move(e);
  return out;
}

Error Error::json(common::json::Error e) {
  Error out(Kind::Json, {});
  out.json_ = std::move(e);
  return out;
}

Error Error::unsafe_symlink(std::string path, std::string target) {
  Error out(Kind::UnsafeSymlink, std::move(path));
  out.target_ = std::move(target);
  return out;
}

// MissingObject keeps its digest in expected_ and leaves actual_ at its default.
Error Error::missing_object(Digest d) {
  Error out(Kind::MissingObject, {});
  out.expected_ = d;
  return out;
}

Error Error::digest_mismatch(Digest expected, Digest actual) {
  Error out(Kind::DigestMismatch, {});
  out.expected_ = expected;
  out.actual_ = actual;
  return out;
}

Error Error::session_not_found(common::Uuid id) {
  Error out(Kind::SessionNotFound, {});
  out.session_ = id;
  return out;
}

std::string Error::message() const {
  using common::quote_path;
  using common::quote_text;
  switch (kind_) {
    // io_ is engaged here because only io() builds Kind::Io; json_ holds in the same way for Json.
    case Kind::Io: return "filesystem operation failed: " + io_->message();
    case Kind::Json: return "manifest serialization failed: " + json_->message();
    case Kind::InvalidDigest: return "invalid SHA-256 digest " + quote_text(text_);
    case Kind::InvalidHostId: return "invalid host identifier " + quote_text(text_);
    case Kind::NonUtf8Path: return "path is not portable UTF-8: " + quote_path(text_);
    case Kind::UnsafePath: return "unsafe relative path in snapshot: " + quote_path(text_);
    case Kind::UnsafeSymlink:
      // Both the link and its target are quoted as paths.
      return "symbolic link escapes the workspace: " + quote_path(text_) + " -> " + quote_path(target_);
    case Kind::UnsupportedFileType: return "unsupported filesystem entry: " + quote_path(text_);
    case Kind::MissingObject: return "object " + expected_.to_hex() + " is missing from the store";
    case Kind::DigestMismatch:
      return "object digest mismatch: expected " + expected_.to_hex() + ", found " + actual_.to_hex();
    case Kind::InvalidSnapshot: return "invalid tree snapshot: " + quote_text(text_);
    case Kind::MissingResolution: return "missing conflict resolution for " + quote_text(text_);
    case Kind::DestinationExists: return "destination already exists: " + quote_path(text_);
    case Kind::SessionNotFound: return "session " + session_.canonical() + " was not found";
    case Kind::HandoffRollbackFailed: return "handoff failed and rollback also failed: " + quote_text(text_);
  }
  // Reached only if kind_ holds a value outside the enumerators; the message is then empty.
  return {};
}

}  // namespace verdanook::core
