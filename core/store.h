// ObjectStore: immutable byte sequences named by the SHA-256 of their content.
//
// Layout under the root (kept exactly as given, never made absolute):
//   objects/sha256/<2 hex>/<62 hex>   one object, mode 0600, never modified
//   tmp/.tmpXXXXXX                    writes in progress
// Every put is durable before it returns; every read re-hashes the whole
// object first, so a damaged or substituted object is never handed out. The
// store takes no lock: concurrent writers of one content race through the
// no-replace rename, and the loser verifies and accepts the winner's object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/unique_fd.h"
#include "core/digest.h"
#include "core/error.h"

namespace verdanook::core {

class ObjectStore {
 public:
  // Creates the layout durably; idempotent. Leftovers in tmp stay untouched.
  static Result<ObjectStore> open(std::string root);

  const std::string& root() const { return root_; }
  std::string objects_root() const;
  std::string temporary_root() const;
  std::string object_path(const Digest& digest) const;

  // The three puts share one algorithm and return the content's digest once
  // the object is durably in place (or was there already and verified).
  // Failures: Io (one on the temporary file names it), InvalidSnapshot
  // "file length exceeds u64", or, when the object exists already,
  // open_verified's error: a damaged object is never replaced. A failed put
  // leaves no temporary file behind. Safe from any thread and process.
  Result<Digest> put_bytes(std::string_view bytes) const;
  // Reads `fd` to its end; returns the digest and the number of bytes stored.
  Result<std::pair<Digest, uint64_t>> put_reader_with_length(int fd) const;

  // Any byte source: read(buffer, size) returns the count read (0 at the
  // end) or an IoError.
  class Reader {
   public:
    virtual ~Reader() = default;
    virtual std::expected<size_t, common::IoError> read(char* buffer, size_t size) = 0;
  };
  Result<Digest> put_reader(Reader& reader) const;

  // The object's file, read-only and positioned at its first byte, after its
  // whole content has been hashed and found equal to `digest`.
  // MissingObject when absent, DigestMismatch when altered, Io otherwise.
  Result<common::UniqueFd> open_verified(const Digest& digest) const;

 private:
  explicit ObjectStore(std::string root) : root_(std::move(root)) {}
  Result<std::pair<Digest, uint64_t>> put(Reader& reader) const;

  std::string root_;
};

}  // namespace verdanook::core
