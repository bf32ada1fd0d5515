// ObjectStore: immutable byte sequences named by the SHA-256 of their content.
//
// Every put ends with the syncs that make the object's own directory entry
// durable; the entries above it (the fan-out directory in objects/sha256, and
// up to the root) are synced once when they are created or when the store is
// opened, and the store remembers which fan-out directories are known durable
// so that it does not sync objects/sha256 and objects again for every object.
//
// Layout under the root (kept exactly as given, never made absolute):
//   objects/sha256/<2 hex>/<62 hex>   one object, mode 0600, never modified
//   tmp/.tmpXXXXXX                    writes in progress
// Every put is durable before it returns; every read re-hashes the whole
// object first, so a damaged or substituted object is never handed out. The
// store takes no lock: concurrent writers of one content race through the
// no-replace rename, and the loser verifies and accepts the winner's object.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/fd_io.h"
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

  // Any byte source (common::FdReader retries interrupted reads).
  using Reader = common::ByteReader;
  Result<Digest> put_reader(Reader& reader) const;

  // The object's file, read-only and positioned at its first byte, after its
  // whole content has been hashed and found equal to `digest`.
  // MissingObject when absent, DigestMismatch when altered, Io otherwise.
  Result<common::UniqueFd> open_verified(const Digest& digest) const;

 private:
  // One bit per fan-out directory (first digest byte) whose entry in
  // objects/sha256 is known to be durable. Shared by copies of the store.
  struct DurableFanOuts {
    std::array<std::atomic<uint64_t>, 4> bits{};
    bool test(uint8_t i) const { return bits[i >> 6].load(std::memory_order_acquire) >> (i & 63) & 1; }
    void set(uint8_t i) { bits[i >> 6].fetch_or(uint64_t{1} << (i & 63), std::memory_order_acq_rel); }
  };

  explicit ObjectStore(std::string root)
      : root_(std::move(root)), durable_fan_outs_(std::make_shared<DurableFanOuts>()) {}
  Result<std::pair<Digest, uint64_t>> put(Reader& reader) const;
  // Marks every fan-out directory now in objects/sha256.
  Result<void> note_durable_fan_outs() const;

  std::string root_;
  std::shared_ptr<DurableFanOuts> durable_fan_outs_;
};

}  // namespace verdanook::core
