// ObjectStore: immutable byte sequences named by the SHA-256 of their content.
//
// Layout under the root (kept exactly as given, never made absolute):
//   objects/sha256/<2 hex>/<62 hex>   one object, mode 0600, never modified
//   tmp/.tmpXXXXXX                    writes in progress
// Every read re-hashes the whole object first, so a damaged or substituted
// object is never handed out. The store takes no lock: concurrent writers of
// one content race through the no-replace rename, and the loser verifies and
// accepts the winner's object.
//
// Durability: open() creates the layout and syncs nothing, so that reading
// costs no sync. A put is made durable by its PutBatch's commit: a
// temporary file is full-synced before it is moved into place (so a name
// never holds partial content), then every fan-out directory the batch
// touched is synced once, and objects/sha256 once when one of them is not
// known durable yet; the first commit that touched anything after the open
// also syncs tmp and the chain from objects/sha256 up to "/" (or "."), as
// a crashed earlier open may have made that chain without syncing it. The
// single puts of ObjectStore are a batch of one, committed before they
// return. A crash before the commit loses only puts nobody was told about;
// what was moved in stays valid.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/sync_batch.h"

namespace verdanook::core {

class ObjectStore {
 public:
  // Creates the layout (made durable by the first commit, see above);
  // idempotent. Leftovers in tmp stay untouched.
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

  class PutBatch;

  // The object's file, read-only and positioned at its first byte, after its
  // whole content has been hashed and found equal to `digest`.
  // MissingObject when absent, DigestMismatch when altered, Io otherwise.
  Result<common::UniqueFd> open_verified(const Digest& digest) const;
  // The object's content when it holds at most `limit` bytes, nullopt when
  // it holds more; verified against `digest` either way (a larger object is
  // hashed to its end but not kept). Fails as open_verified does.
  Result<std::optional<std::string>> read_verified(const Digest& digest, uint64_t limit) const;

 private:
  friend class PutBatch;
  // What is known durable, shared by copies of the store: one bit per
  // fan-out directory (first digest byte) whose entry in objects/sha256 is
  // durable once the layout is, and whether the layout is.
  struct Durability {
    std::array<std::atomic<uint64_t>, 4> bits{};
    std::atomic<bool> layout{false};
    std::mutex layout_mutex;
    bool test(uint8_t i) const { return bits[i >> 6].load(std::memory_order_acquire) >> (i & 63) & 1; }
    void set(uint8_t i) { bits[i >> 6].fetch_or(uint64_t{1} << (i & 63), std::memory_order_acq_rel); }
    void clear(uint8_t i) { bits[i >> 6].fetch_and(~(uint64_t{1} << (i & 63)), std::memory_order_acq_rel); }
  };

  explicit ObjectStore(std::string root) : root_(std::move(root)), durable_fan_outs_(std::make_shared<Durability>()) {}
  // Marks every fan-out directory now in objects/sha256; they are durable
  // once the layout has been synced after this listing.
  Result<void> note_durable_fan_outs() const;
  // Syncs tmp and the chain from objects/sha256 up, once per open; true
  // when this call synced objects/sha256.
  Result<bool> make_layout_durable() const;

  std::string root_;
  std::shared_ptr<Durability> durable_fan_outs_;
};

// The puts of one operation, made durable together by commit(). Content the
// store holds already (or this batch stored or verified before) is never
// written again: put_file hashes a file before copying it, and
// put_expecting reads a stream that names its content without writing it
// when that content is stored. Objects queued here are moved into place in
// batches, after a full sync of each; they can be read once commit() (or a
// flush of a full batch) has moved them. Failures as for the store's puts.
// One batch is used by one thread; the store must outlive it.
class ObjectStore::PutBatch {
 public:
  explicit PutBatch(const ObjectStore& store);
  PutBatch(const PutBatch&) = delete;
  PutBatch& operator=(const PutBatch&) = delete;
  // Removes temporary files not yet moved into place; syncs nothing.
  ~PutBatch();

  Result<std::pair<Digest, uint64_t>> put(Reader& reader);
  Result<Digest> put_bytes(std::string_view bytes);
  // The regular file `fd`, read from its current offset, which must be its
  // start. Hashed first and copied only when the store lacks the content;
  // the copy is hashed again and named by what it holds, so a file that
  // changes meanwhile is stored under the digest of the bytes copied.
  Result<std::pair<Digest, uint64_t>> put_file(int fd);
  // Content that claims to be `expected`: when that object is stored, the
  // reader is only hashed, and the object verified when the digests agree.
  // The caller compares the digest returned with `expected`.
  Result<std::pair<Digest, uint64_t>> put_expecting(const Digest& expected, Reader& reader);

  // Syncs and moves into place what is queued, so that it can be read; the
  // directories are left to commit().
  Result<void> flush();

  // Makes every put so far durable: syncs and moves in what is queued, then
  // syncs each touched fan-out directory once, then objects/sha256 when a
  // fan-out directory among them is not known durable.
  Result<void> commit();

 private:
  struct Queued;
  // True when `digest` is stored (verified now or earlier in this batch) or
  // queued; the error of a damaged object.
  Result<bool> holds(const Digest& digest);
  Result<std::pair<Digest, uint64_t>> write(Reader& reader);
  void touch(const Digest& digest) { touched_[digest.bytes()[0]] = true; }

  const ObjectStore* store_;
  std::unique_ptr<char[]> buffer_;
  SyncBatch sync_batch_;
  std::vector<std::unique_ptr<Queued>> queued_;
  std::set<Digest> known_;  // stored, verified or queued by this batch
  std::array<bool, 256> touched_{};
};

}  // namespace verdanook::core
