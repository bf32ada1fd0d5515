#include "core/store.h"

#include <dirent.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <vector>

#include "common/fd_io.h"
#include "common/fs_sys.h"
#include "common/path_components.h"
#include "core/atomic_fs.h"
#include "core/limits.h"

namespace verdanook::core {

namespace {

constexpr std::string_view kObjectsDir = "objects";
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

Result<void> sync_all(std::initializer_list<const std::string*> directories) {
  for (const std::string* dir : directories) {
    if (auto synced = atomic_fs::sync_directory(*dir); !synced) return io(std::move(synced));
  }
  return {};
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
  const std::string objects_root = store.objects_root();
  const std::string objects = common::join_path(store.root_, kObjectsDir);
  if (auto made = atomic_fs::create_dir_all_durable(objects_root); !made) return io(std::move(made));
  if (auto made = atomic_fs::create_dir_all_durable(store.temporary_root()); !made) return io(std::move(made));
  // Every fan-out directory listed now is made durable by the sync of
  // objects/sha256 that follows (listed first, so nothing created in
  // between is taken for durable).
  if (auto listed = store.note_durable_fan_outs(); !listed) return std::unexpected(listed.error());
  if (auto synced = sync_all({&objects_root, &objects, &store.root_}); !synced) return std::unexpected(synced.error());
  // The root's own entry lives in its parent; a single relative component
  // lives in the current directory.
  if (std::optional<std::string> parent = common::parent_path(store.root_)) {
    if (auto synced = atomic_fs::sync_directory(parent->empty() ? "." : *parent); !synced) return io(std::move(synced));
  }
  return store;
}

std::string ObjectStore::objects_root() const { return common::join_path(root_, kObjectsRoot); }

std::string ObjectStore::temporary_root() const { return common::join_path(root_, kTemporaryDir); }

std::string ObjectStore::object_path(const Digest& digest) const {
  const std::string hex = digest.to_hex();
  return common::join_path(fan_out_path(objects_root(), hex), std::string_view(hex).substr(2));
}

Result<Digest> ObjectStore::put_bytes(std::string_view bytes) const {
  common::BytesReader reader(bytes);
  auto stored = put(reader);
  if (!stored) return std::unexpected(stored.error());
  return stored->first;
}

Result<std::pair<Digest, uint64_t>> ObjectStore::put_reader_with_length(int fd) const {
  common::FdReader reader(fd);
  return put(reader);
}

Result<Digest> ObjectStore::put_reader(Reader& reader) const {
  auto stored = put(reader);
  if (!stored) return std::unexpected(stored.error());
  return stored->first;
}

Result<std::pair<Digest, uint64_t>> ObjectStore::put(Reader& reader) const {
  TemporaryFile temporary;
  if (auto created = temporary.create(temporary_root()); !created) return std::unexpected(created.error());

  // Hash and write in one pass.
  std::vector<char> buffer(kIoChunk);
  common::Sha256 hash;
  uint64_t total = 0;
  for (;;) {
    auto got = reader.read(buffer.data(), buffer.size());
    if (!got) return std::unexpected(Error::io(std::move(got).error()));
    const size_t n = *got;
    if (n == 0) break;
    hash.update(buffer.data(), n);
    if (auto written = temporary.write_all(buffer.data(), n); !written) return std::unexpected(written.error());
    if (n > std::numeric_limits<uint64_t>::max() - total) {
      return std::unexpected(Error::invalid_snapshot("file length exceeds u64"));
    }
    total += n;
  }
  const Digest digest(hash.finish());
  const std::string path = object_path(digest);
  const std::string sha256_dir = objects_root();
  const std::string fan_out = fan_out_path(sha256_dir, digest.to_hex());
  const std::string objects_dir = common::join_path(root_, kObjectsDir);
  const std::pair<Digest, uint64_t> stored{digest, total};

  // Content already present (the common case when a tree is captured again)
  // is verified and the temporary file is dropped without ever being synced:
  // only a file that is about to be moved into place needs to be durable.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    auto existing = open_verified(digest);
    if (!existing) return std::unexpected(existing.error());
    existing->reset();
    if (auto synced = sync_all({&fan_out}); !synced) return std::unexpected(synced.error());
    return stored;
  }

  // Only a missing fan-out directory needs the durable chain: for one that
  // exists, the parent syncs after the rename below make it and its entry
  // durable, and open() synced everything above objects. This saves a sync
  // of every ancestor per new object.
  const uint8_t fan_out_index = digest.bytes()[0];
  const bool fan_out_durable = durable_fan_outs_->test(fan_out_index);
  if (!fan_out_durable && (::stat(fan_out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    if (auto made = atomic_fs::create_dir_all_durable(fan_out); !made) return io(std::move(made));
  }
  if (auto synced = temporary.sync(); !synced) return std::unexpected(synced.error());

  int rc = common::rename_noreplace_at(AT_FDCWD, temporary.path(), AT_FDCWD, path);
  if (rc == 0) {
    temporary.moved();
  } else if (rc == EINVAL) {
    // The file system refuses the no-replace flag; a hard link never
    // replaces either, and the temporary name goes once the object is in.
    rc = ::link(temporary.path().c_str(), path.c_str()) == 0 ? 0 : errno;
    if (rc == 0) temporary.remove();
  }
  if (rc == EEXIST) {
    // Another writer stored the same content meanwhile: accept its object
    // once it has been verified.
    auto winner = open_verified(digest);
    if (!winner) return std::unexpected(winner.error());
  } else if (rc != 0) {
    return io_failure(rc);
  }
  // The object's entry needs the fan-out directory synced; the fan-out
  // directory's own entry needs objects/sha256 and objects synced, unless it
  // is already known durable.
  if (fan_out_durable) {
    if (auto synced = sync_all({&fan_out}); !synced) return std::unexpected(synced.error());
  } else {
    if (auto synced = sync_all({&fan_out, &sha256_dir, &objects_dir}); !synced) return std::unexpected(synced.error());
    durable_fan_outs_->set(fan_out_index);
  }
  return stored;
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

Result<common::UniqueFd> ObjectStore::open_verified(const Digest& digest) const {
  const std::string path = object_path(digest);
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::unexpected(Error::missing_object(digest));
    return last_io_failure();
  }
  std::vector<char> buffer(kIoChunk);
  common::Sha256 hash;
  for (;;) {
    auto n = common::read_some(fd.get(), buffer.data(), buffer.size());
    if (!n) return std::unexpected(Error::io(std::move(n).error()));
    if (*n == 0) break;
    hash.update(buffer.data(), *n);
  }
  const Digest actual(hash.finish());
  if (actual != digest) return std::unexpected(Error::digest_mismatch(digest, actual));
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return last_io_failure();
  return fd;
}

}  // namespace verdanook::core
