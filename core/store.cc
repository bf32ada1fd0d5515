#include "core/store.h"

#include <dirent.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/fd_io.h"
#include "common/file_read.h"
#include "common/fs_sys.h"
#include "common/hex.h"
#include "common/path_components.h"
#include "core/atomic_fs.h"
#include "core/limits.h"
#include "core/sync_batch.h"

namespace verdanook::core {

namespace {

constexpr std::string_view kObjectsRoot = "objects/sha256";
constexpr std::string_view kTemporaryDir = "tmp";
constexpr std::string_view kTemporaryTemplate = ".tmpXXXXXX";

// objects/sha256/<first 2 hex digits>: the directory that holds the object.
std::string fan_out_path(const std::string& objects_root, std::string_view hex) {
  return common::join_path(objects_root, hex.substr(0, 2));
}

std::unexpected<Error> io(std::expected<void, common::IoError>&& failed) {
  return std::unexpected(Error::io(std::move(failed).error()));
}

// The temporary file of one put; unlinked unless it was moved into place.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { remove(); }

  Result<void> create(const std::string& directory) {
    std::string name = common::join_path(directory, kTemporaryTemplate);
    // mkostemp: a fresh random name, O_CREAT|O_EXCL, mode 0600.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::io(common::IoError::at_path(errno, std::move(name))));
    fd_.reset(fd);
    path_ = std::move(name);
    return {};
  }

  Result<void> write_all(const char* data, size_t size) {
    if (auto written = common::write_all(fd_.get(), std::string_view(data, size)); !written) {
      return failure(written.error().code);
    }
    return {};
  }

  Result<void> sync() {
    if (int rc = common::full_sync(fd_.get()); rc != 0) return failure(rc);
    return {};
  }

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // The written file's descriptor, handed over to be synced.
  common::UniqueFd take_fd() { return std::move(fd_); }

  // The name now belongs to the object: unlinking it later could hit another
  // writer's temporary file that happened to draw the same name.
  void moved() { path_.clear(); }

  void remove() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  std::unexpected<Error> failure(int code) const {
    return std::unexpected(Error::io(common::IoError::at_path(code, path_)));
  }

  common::UniqueFd fd_;
  std::string path_;
};

}  // namespace

Result<ObjectStore> ObjectStore::open(std::string root) {
  ObjectStore store(std::move(root));
  if (auto made = atomic_fs::create_dir_all(store.objects_root()); !made) return io(std::move(made));
  if (auto made = atomic_fs::create_dir_all(store.temporary_root()); !made) return io(std::move(made));
  // Every fan-out directory listed now is made durable by the layout's sync
  // of objects/sha256, which comes later (listed first, so nothing created
  // in between is taken for durable).
  if (auto listed = store.note_durable_fan_outs(); !listed) return std::unexpected(listed.error());
  return store;
}

Result<bool> ObjectStore::make_layout_durable() const {
  std::lock_guard lock(durable_fan_outs_->layout_mutex);
  if (durable_fan_outs_->layout.load(std::memory_order_acquire)) return false;
  // tmp's entry is made durable by the sync of the root, in the chain.
  if (auto synced = atomic_fs::sync_directory(temporary_root()); !synced) return io(std::move(synced));
  if (auto synced = atomic_fs::sync_directory_chain(objects_root()); !synced) return io(std::move(synced));
  durable_fan_outs_->layout.store(true, std::memory_order_release);
  return true;
}

std::string ObjectStore::objects_root() const { return common::join_path(root_, kObjectsRoot); }

std::string ObjectStore::temporary_root() const { return common::join_path(root_, kTemporaryDir); }

std::string ObjectStore::object_path(const Digest& digest) const {
  const std::string hex = digest.to_hex();
  return common::join_path(fan_out_path(objects_root(), hex), std::string_view(hex).substr(2));
}

Result<Digest> ObjectStore::put_bytes(std::string_view bytes) const {
  PutBatch batch(*this);
  auto stored = batch.put_bytes(bytes);
  if (!stored) return stored;
  if (auto committed = batch.commit(); !committed) return std::unexpected(committed.error());
  return stored;
}

Result<std::pair<Digest, uint64_t>> ObjectStore::put_reader_with_length(int fd) const {
  PutBatch batch(*this);
  common::FdReader reader(fd);
  auto stored = batch.put(reader);
  if (!stored) return stored;
  if (auto committed = batch.commit(); !committed) return std::unexpected(committed.error());
  return stored;
}

Result<Digest> ObjectStore::put_reader(Reader& reader) const {
  PutBatch batch(*this);
  auto stored = batch.put(reader);
  if (!stored) return std::unexpected(stored.error());
  if (auto committed = batch.commit(); !committed) return std::unexpected(committed.error());
  return stored->first;
}

// A temporary file written in full and waiting for its sync and its move.
struct ObjectStore::PutBatch::Queued {
  Digest digest;
  TemporaryFile file;
};

ObjectStore::PutBatch::PutBatch(const ObjectStore& store)
    : store_(&store), buffer_(std::make_unique_for_overwrite<char[]>(kIoChunk)) {}

ObjectStore::PutBatch::~PutBatch() = default;

Result<bool> ObjectStore::PutBatch::holds(const Digest& digest) {
  if (known_.contains(digest)) return true;
  struct stat st;
  if (::stat(store_->object_path(digest).c_str(), &st) != 0) return false;
  // A damaged object is never replaced: its error is the put's.
  auto existing = store_->open_verified(digest);
  if (!existing) return std::unexpected(existing.error());
  known_.insert(digest);
  touch(digest);
  return true;
}

Result<Digest> ObjectStore::PutBatch::put_bytes(std::string_view bytes) {
  common::BytesReader reader(bytes);
  auto stored = put(reader);
  if (!stored) return std::unexpected(stored.error());
  return stored->first;
}

Result<std::pair<Digest, uint64_t>> ObjectStore::PutBatch::put(Reader& reader) { return write(reader); }

Result<std::pair<Digest, uint64_t>> ObjectStore::PutBatch::put_file(int fd) {
  // First pass: hash only. A file that fits the buffer is kept there, so it
  // is read once whatever happens next.
  common::Sha256 hash;
  uint64_t total = 0;
  bool whole = true;  // every byte so far is in the buffer
  for (;;) {
    if (whole && total == kIoChunk) whole = false;
    char* at = whole ? buffer_.get() + total : buffer_.get();
    const size_t room = whole ? kIoChunk - static_cast<size_t>(total) : kIoChunk;
    auto got = common::read_some(fd, at, room);
    if (!got) return std::unexpected(Error::io(std::move(got).error()));
    if (*got == 0) break;
    hash.update(at, *got);
    if (*got > std::numeric_limits<uint64_t>::max() - total) {
      return std::unexpected(Error::invalid_snapshot("file length exceeds u64"));
    }
    total += *got;
  }
  const Digest digest(hash.finish());
  auto held = holds(digest);
  if (!held) return std::unexpected(held.error());
  if (*held) return std::pair{digest, total};
  if (whole) {
    common::BytesReader kept(std::string_view(buffer_.get(), static_cast<size_t>(total)));
    return write(kept);
  }
  // Second pass: the copy is hashed again and named by what it holds.
  if (::lseek(fd, 0, SEEK_SET) != 0) return last_io_failure();
  common::FdReader reader(fd);
  return write(reader);
}

Result<std::pair<Digest, uint64_t>> ObjectStore::PutBatch::put_expecting(const Digest& expected, Reader& reader) {
  struct stat st;
  if (!known_.contains(expected) && ::stat(store_->object_path(expected).c_str(), &st) != 0) return write(reader);
  common::Sha256 hash;
  uint64_t total = 0;
  for (;;) {
    auto got = reader.read(buffer_.get(), kIoChunk);
    if (!got) return std::unexpected(Error::io(std::move(got).error()));
    if (*got == 0) break;
    hash.update(buffer_.get(), *got);
    if (*got > std::numeric_limits<uint64_t>::max() - total) {
      return std::unexpected(Error::invalid_snapshot("file length exceeds u64"));
    }
    total += *got;
  }
  const Digest digest(hash.finish());
  if (digest == expected) {
    auto held = holds(digest);
    if (!held) return std::unexpected(held.error());
  }
  return std::pair{digest, total};
}

Result<std::pair<Digest, uint64_t>> ObjectStore::PutBatch::write(Reader& reader) {
  auto temporary = std::make_unique<Queued>();
  if (auto created = temporary->file.create(store_->temporary_root()); !created) {
    return std::unexpected(created.error());
  }
  // Hash and write in one pass.
  common::Sha256 hash;
  uint64_t total = 0;
  for (;;) {
    auto got = reader.read(buffer_.get(), kIoChunk);
    if (!got) return std::unexpected(Error::io(std::move(got).error()));
    const size_t n = *got;
    if (n == 0) break;
    hash.update(buffer_.get(), n);
    if (auto written = temporary->file.write_all(buffer_.get(), n); !written) return std::unexpected(written.error());
    if (n > std::numeric_limits<uint64_t>::max() - total) {
      return std::unexpected(Error::invalid_snapshot("file length exceeds u64"));
    }
    total += n;
  }
  const Digest digest(hash.finish());
  const std::pair<Digest, uint64_t> stored{digest, total};
  // Content already present (or queued) is verified and the temporary file
  // dropped without ever being synced: only a file about to be moved into
  // place needs to be durable.
  auto held = holds(digest);
  if (!held) return std::unexpected(held.error());
  if (*held) return stored;

  temporary->digest = digest;
  start_writeback(temporary->file.fd());
  const bool full = sync_batch_.hold(temporary->file.take_fd(), temporary->file.path());
  queued_.push_back(std::move(temporary));
  known_.insert(digest);
  if (full) {
    if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
  }
  return stored;
}

Result<void> ObjectStore::PutBatch::flush() {
  // Every queued file synced before any is moved in: a name in the store
  // never holds content that a crash could cut short.
  Result<void> synced = sync_batch_.flush();
  std::vector<std::unique_ptr<Queued>> queued = std::move(queued_);
  queued_.clear();
  if (!synced) return synced;
  const std::string sha256_dir = store_->objects_root();
  for (const std::unique_ptr<Queued>& q : queued) {
    const std::string hex = q->digest.to_hex();
    const std::string fan_out = fan_out_path(sha256_dir, hex);
    const std::string path = common::join_path(fan_out, std::string_view(hex).substr(2));
    if (!store_->durable_fan_outs_->test(q->digest.bytes()[0])) {
      if (::mkdir(fan_out.c_str(), 0777) != 0 && errno != EEXIST) return last_io_failure();
    }
    int rc = common::rename_noreplace_at(AT_FDCWD, q->file.path(), AT_FDCWD, path);
    if (rc == ENOENT) {
      // The fan-out directory was taken for present but is not (removed by
      // hand): made once more, and its entry in objects/sha256 no longer
      // known durable, so that the commit syncs objects/sha256.
      store_->durable_fan_outs_->clear(q->digest.bytes()[0]);
      if (::mkdir(fan_out.c_str(), 0777) != 0 && errno != EEXIST) return last_io_failure();
      rc = common::rename_noreplace_at(AT_FDCWD, q->file.path(), AT_FDCWD, path);
    }
    if (rc == 0) {
      q->file.moved();
    } else if (rc == EINVAL) {
      // The file system refuses the no-replace flag; a hard link never
      // replaces either, and the temporary name goes once the object is in.
      rc = ::link(q->file.path().c_str(), path.c_str()) == 0 ? 0 : errno;
      if (rc == 0) q->file.remove();
    }
    if (rc == EEXIST) {
      // Another writer stored the same content meanwhile: accept its object
      // once it has been verified.
      auto winner = store_->open_verified(q->digest);
      if (!winner) return std::unexpected(winner.error());
    } else if (rc != 0) {
      return io_failure(rc);
    }
    touch(q->digest);
  }
  return {};
}

Result<void> ObjectStore::PutBatch::commit() {
  if (auto flushed = flush(); !flushed) return flushed;
  const std::string sha256_dir = store_->objects_root();
  bool upper = false, any = false;
  for (size_t i = 0; i < touched_.size(); ++i) {
    if (!touched_[i]) continue;
    const uint8_t fan_out = static_cast<uint8_t>(i);
    const std::string name = common::to_hex(std::span<const uint8_t>(&fan_out, 1));
    if (auto synced = atomic_fs::sync_directory(common::join_path(sha256_dir, name)); !synced) {
      return io(std::move(synced));
    }
    upper = upper || !store_->durable_fan_outs_->test(static_cast<uint8_t>(i));
    any = true;
  }
  // Nothing stored or found: nothing to make durable, not even the layout.
  if (!any) return {};
  // The layout's sync covers objects/sha256 only when it runs after this
  // batch made its fan-out directories: a commit on another thread may be
  // syncing it right now, having begun before.
  bool upper_synced = false;
  if (!store_->durable_fan_outs_->layout.load(std::memory_order_acquire)) {
    auto synced = store_->make_layout_durable();
    if (!synced) return std::unexpected(synced.error());
    upper_synced = *synced;
  }
  // A fan-out directory made (or first seen) since the store was opened
  // needs its own entry in objects/sha256 durable as well.
  if (upper && !upper_synced) {
    if (auto synced = atomic_fs::sync_directory(sha256_dir); !synced) return io(std::move(synced));
  }
  for (size_t i = 0; i < touched_.size(); ++i) {
    if (touched_[i]) store_->durable_fan_outs_->set(static_cast<uint8_t>(i));
  }
  touched_ = {};
  return {};
}

Result<void> ObjectStore::note_durable_fan_outs() const {
  common::UniqueFd fd(::open(objects_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return last_io_failure();
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return last_io_failure();
  fd.release();
  const auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.size() != 2 || digit(name[0]) < 0 || digit(name[1]) < 0) continue;
    struct stat st;
    const bool is_dir = e->d_type == DT_DIR ||
                        (e->d_type == DT_UNKNOWN && ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISDIR(st.st_mode));
    if (is_dir) durable_fan_outs_->set(static_cast<uint8_t>(digit(name[0]) << 4 | digit(name[1])));
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return io_failure(err);
  return {};
}

namespace {

// Hashes what is left of `fd` and compares it with `digest`.
Result<void> verify_rest(int fd, const Digest& digest, common::Sha256& hash) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kIoChunk);
  for (;;) {
    auto n = common::read_some(fd, buffer.get(), kIoChunk);
    if (!n) return std::unexpected(Error::io(std::move(n).error()));
    if (*n == 0) break;
    hash.update(buffer.get(), *n);
  }
  const Digest actual(hash.finish());
  if (actual != digest) return std::unexpected(Error::digest_mismatch(digest, actual));
  return {};
}

}  // namespace

Result<common::UniqueFd> ObjectStore::open_verified(const Digest& digest) const {
  const std::string path = object_path(digest);
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::unexpected(Error::missing_object(digest));
    return last_io_failure();
  }
  common::Sha256 hash;
  if (auto verified = verify_rest(fd.get(), digest, hash); !verified) return std::unexpected(verified.error());
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return last_io_failure();
  return fd;
}

Result<std::optional<std::string>> ObjectStore::read_verified(const Digest& digest, uint64_t limit) const {
  const std::string path = object_path(digest);
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::unexpected(Error::missing_object(digest));
    return last_io_failure();
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return last_io_failure();
  common::Sha256 hash;
  if (static_cast<uint64_t>(st.st_size) > limit) {
    if (auto verified = verify_rest(fd.get(), digest, hash); !verified) return std::unexpected(verified.error());
    return std::nullopt;
  }
  auto bytes = common::read_at_most(fd.get(), limit);
  if (!bytes) return std::unexpected(Error::io(std::move(bytes).error()));
  hash.update(bytes->data(), bytes->size());
  const Digest actual(hash.finish());
  if (actual != digest) return std::unexpected(Error::digest_mismatch(digest, actual));
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace verdanook::core
