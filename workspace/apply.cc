#include "workspace/apply.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "common/fd_io.h"
#include "common/file_read.h"
#include "common/fs_sys.h"
#include "common/path_components.h"
#include "common/random.h"
#include "common/remove_tree.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "core/capture.h"
#include "workspace/stored_snapshot.h"

namespace verdanook::workspace {
namespace {

constexpr std::string_view kStagingPrefix = ".verdanook-apply-";
constexpr std::string_view kBackupPrefix = ".verdanook-backup-";
constexpr std::string_view kReplacementName = "replacement";
constexpr size_t kRandomLength = 6;
constexpr int kNameAttempts = 100;
// How many ancestors of the journal's directory are compared with the trees.
constexpr int kMaxJournalDepth = 4096;

std::unexpected<WorkspaceError> io_error(int code) {
  return std::unexpected(WorkspaceError(common::IoError::from_errno(code)));
}
std::unexpected<WorkspaceError> last_io_error() { return std::unexpected(WorkspaceError(common::IoError::last())); }
std::unexpected<WorkspaceError> message(std::string text) {
  return std::unexpected(WorkspaceError::flow(std::move(text)));
}

bool is_alnum_ascii(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The origin's surroundings, all used relative to one descriptor of the
// canonical parent so that nothing can redirect a step once it is open.
struct Site {
  std::string parent;  // canonical parent
  std::string name;    // the origin's final name
  std::string origin;  // canonical origin
  common::UniqueFd parent_fd;
};

WorkspaceResult<Site> locate(const std::string& origin) {
  auto parent = common::parent_path(origin);
  if (!parent) return message("Origin has no parent");
  if (common::has_nul(*parent)) return io_error(EINVAL);
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(parent->c_str(), nullptr), &::free);
  if (!resolved) return last_io_error();
  auto name = common::file_name(origin);
  if (!name) return message("Origin has no directory name");
  Site site;
  site.parent = resolved.get();
  site.name = std::string(*name);
  site.origin = common::join_path(site.parent, site.name);
  site.parent_fd.reset(::open(site.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!site.parent_fd) return last_io_error();
  return site;
}

// Held until apply returns; the file itself is never removed.
WorkspaceResult<common::UniqueFd> lock_origin(const Site& site) {
  std::string name = ".verdanook-origin-" + core::Digest::of_bytes(site.origin).to_hex() + ".lock";
  common::UniqueFd fd(::openat(site.parent_fd.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return last_io_error();
  if (int e = common::lock_exclusive(fd.get())) return io_error(e);
  return fd;
}

bool occupied(int dir_fd, const std::string& name) {
  struct stat st;
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The digest of the tree `name` in the directory `dir_fd` (AT_FDCWD: a
// path), `shown` as its path in messages. All captures of one apply share
// `batch`: content verified once is not read again from the store, and each
// fan-out directory is synced once, by the commit before the next journal
// write.
WorkspaceResult<core::Digest> capture_digest(core::ObjectStore::PutBatch& batch, const core::ObjectStore& store,
                                             int dir_fd, std::string_view name, std::string_view shown) {
  core::Snapshotter snapshotter(store, core::CapturePolicy{});
  auto snapshot = snapshotter.capture_at(dir_fd, name, shown, batch);
  if (!snapshot) return std::unexpected(WorkspaceError(snapshot.error()));
  auto digest = snapshot->digest();
  if (!digest) return std::unexpected(WorkspaceError(digest.error()));
  return *digest;
}

WorkspaceResult<void> sync_at(int dir_fd, const std::string& name) {
  common::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return last_io_error();
  if (int e = common::full_sync(fd.get())) return io_error(e);
  return {};
}

WorkspaceResult<void> sync_fd(int fd) {
  if (int e = common::full_sync(fd)) return io_error(e);
  return {};
}

WorkspaceResult<mode_t> permission_bits(int dir_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_io_error();
  return st.st_mode & 07777;
}

// Gives the origin now in place the previous origin's bits (read from the
// backup) and makes that durable. Safe to repeat. The origin's entry in the
// parent is the caller's to sync, right after the move that made it.
WorkspaceResult<void> settle_origin_mode(const Site& site, const std::string& backup_name) {
  auto bits = permission_bits(site.parent_fd.get(), backup_name);
  if (!bits) return std::unexpected(bits.error());
  common::UniqueFd fd(
      ::openat(site.parent_fd.get(), site.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return last_io_error();
  if (::fchmod(fd.get(), *bits) != 0) return last_io_error();
  return sync_fd(fd.get());
}

// Where a journal lives: "." for a bare name, nothing for "/".
std::optional<std::string> journal_directory(const std::string& path) {
  auto parent = common::parent_path(path);
  if (!parent) return std::nullopt;
  return parent->empty() ? std::string(".") : std::string(*parent);
}

WorkspaceResult<void> sync_directory(const std::string& directory) {
  if (int e = common::sync_directory(directory)) return io_error(e);
  return {};
}

// The names a journal of this site may use, checked before any of them is
// touched: a journal names only what this module itself creates.
struct SwapNames {
  std::string staging;  // names relative to the canonical parent
  std::string backup;
};

std::optional<SwapNames> names_of(const Site& site, const Journal& journal) {
  const std::string staging_prefix = common::join_path(site.parent, kStagingPrefix);
  const std::string backup_prefix = common::join_path(site.parent, kBackupPrefix);
  if (!journal.staging.starts_with(staging_prefix) || !journal.backup.starts_with(backup_prefix)) return std::nullopt;
  std::string_view suffix = std::string_view(journal.staging).substr(staging_prefix.size());
  if (suffix.size() != kRandomLength) return std::nullopt;
  for (char c : suffix) {
    if (!is_alnum_ascii(c)) return std::nullopt;
  }
  if (journal.replacement != journal.staging + "/" + std::string(kReplacementName)) return std::nullopt;
  std::string_view uuid = std::string_view(journal.backup).substr(backup_prefix.size());
  auto parsed = common::Uuid::parse(uuid);
  if (!parsed || parsed->canonical() != uuid) return std::nullopt;
  return SwapNames{std::string(kStagingPrefix) + std::string(suffix), std::string(kBackupPrefix) + std::string(uuid)};
}

// A directory's identity, wherever it is reached from.
struct DirectoryId {
  dev_t device;
  ino_t inode;
  bool operator==(const DirectoryId&) const = default;
};

// True when the directory the journal would be written in is `tree` or lies
// anywhere below it. Ancestors are compared by device and inode, walking
// ".." from the journal's directory up to the root, so no spelling of the
// path (links, "..", bind mounts) hides where the journal really goes.
// A directory that cannot be opened holds no journal: nothing to refuse.
WorkspaceResult<bool> journal_inside(const std::string& journal, const std::vector<DirectoryId>& trees) {
  if (trees.empty() || common::has_nul(journal)) return false;
  auto parent = common::parent_path(journal);
  if (!parent) return false;
  common::UniqueFd dir(::open(parent->empty() ? "." : parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  for (int depth = 0; depth < kMaxJournalDepth; ++depth) {
    struct stat st;
    if (::fstat(dir.get(), &st) != 0) return std::unexpected(WorkspaceError(common::IoError::last()));
    const DirectoryId here{st.st_dev, st.st_ino};
    for (const DirectoryId& tree : trees) {
      if (here == tree) return true;
    }
    common::UniqueFd up(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) return std::unexpected(WorkspaceError(common::IoError::last()));
    if (::fstat(up.get(), &st) != 0) return std::unexpected(WorkspaceError(common::IoError::last()));
    if (DirectoryId{st.st_dev, st.st_ino} == here) return false;  // the root
    dir = std::move(up);
  }
  return true;  // deeper than any real journal location: refused to be safe
}

// A journal in a reviewed tree would change that tree under the apply that
// verifies it, so every run would fail and leave a staged copy behind.
WorkspaceResult<void> check_journal_location(const ApplyRequest& request, const Site& site) {
  std::vector<DirectoryId> trees;
  struct stat st;
  if (::fstatat(site.parent_fd.get(), site.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
    trees.push_back(DirectoryId{st.st_dev, st.st_ino});
  }
  if (!common::has_nul(request.workspace) && ::stat(request.workspace.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    trees.push_back(DirectoryId{st.st_dev, st.st_ino});
  }
  auto inside = journal_inside(request.journal, trees);
  if (!inside) return std::unexpected(inside.error());
  if (*inside) return message("Apply journal must lie outside the origin and the session workspace");
  return {};
}

// The staging directory, opened once so that the replacement verified in it
// is the one moved out of it. A failure reads as a capture of the
// replacement failing to open.
WorkspaceResult<common::UniqueFd> open_staging(int parent_fd, const std::string& name) {
  common::UniqueFd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(WorkspaceError(core::Error::io(common::IoError::last())));
  return fd;
}

Receipt receipt_of(const Journal& journal) { return Receipt{journal.backup, journal.merged_digest}; }

WorkspaceResult<Receipt> swap(const core::ObjectStore& store, core::ObjectStore::PutBatch& batch,
                              const ApplyRequest& request, const Site& site, Journal journal, const SwapNames& names) {
  if (journal.complete) return receipt_of(journal);
  const int pfd = site.parent_fd.get();
  if (occupied(pfd, site.name) && !occupied(pfd, names.backup)) {
    const struct {
      int dir_fd;
      std::string_view name;
      std::string_view shown;
      const core::Digest& expected;
    } reviewed[] = {{pfd, site.name, journal.origin, journal.origin_digest},
                    {AT_FDCWD, request.workspace, request.workspace, request.workspace_digest}};
    for (const auto& tree : reviewed) {
      auto digest = capture_digest(batch, store, tree.dir_fd, tree.name, tree.shown);
      if (!digest) return std::unexpected(digest.error());
      if (*digest != tree.expected) return message("A reviewed tree changed before apply");
    }
    auto staging_fd = open_staging(pfd, names.staging);
    if (!staging_fd) return std::unexpected(staging_fd.error());
    auto staged = capture_digest(batch, store, staging_fd->get(), kReplacementName, journal.replacement);
    if (!staged) return std::unexpected(staged.error());
    if (*staged != journal.merged_digest) return message("Staged workspace changed before apply");
    if (int e = common::rename_noreplace_at(pfd, site.name, pfd, names.backup)) return io_error(e);
    if (auto r = sync_fd(pfd); !r) return std::unexpected(r.error());
  }
  if (!occupied(pfd, names.backup)) return message("Apply recovery cannot locate the retained origin");
  if (!occupied(pfd, site.name)) {
    auto staging = open_staging(pfd, names.staging);
    if (!staging) return std::unexpected(staging.error());
    const common::UniqueFd staging_fd = std::move(*staging);
    auto staged = capture_digest(batch, store, staging_fd.get(), kReplacementName, journal.replacement);
    if (!staged) return std::unexpected(staged.error());
    if (*staged != journal.merged_digest) return message("Apply recovery cannot verify the staged workspace");
    // A directory moving to another parent must be writable by its owner.
    auto bits = permission_bits(staging_fd.get(), std::string(kReplacementName));
    if (!bits) return std::unexpected(bits.error());
    if (!(*bits & S_IWUSR) &&
        ::fchmodat(staging_fd.get(), std::string(kReplacementName).c_str(), *bits | S_IWUSR, 0) != 0) {
      return last_io_error();
    }
    if (int e = common::rename_noreplace_at(staging_fd.get(), kReplacementName, pfd, site.name)) return io_error(e);
    // The destination first: were the staging directory durable without
    // it, a power loss would leave the merged tree in neither directory.
    if (auto r = sync_fd(pfd); !r) return std::unexpected(r.error());
    if (auto r = sync_fd(staging_fd.get()); !r) return std::unexpected(r.error());
    if (auto r = settle_origin_mode(site, names.backup); !r) return std::unexpected(r.error());
  } else {
    auto digest = capture_digest(batch, store, pfd, site.name, journal.origin);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != journal.merged_digest) {
      return message("Origin changed during apply recovery; retained files require review");
    }
    // The run that moved it in may have stopped before syncing the move.
    if (auto r = sync_fd(pfd); !r) return std::unexpected(r.error());
    if (auto r = settle_origin_mode(site, names.backup); !r) return std::unexpected(r.error());
  }
  journal.complete = true;
  if (auto r = batch.commit(); !r) return std::unexpected(WorkspaceError(r.error()));
  if (auto r = write_journal(request.journal, journal); !r) return std::unexpected(r.error());
  return receipt_of(journal);
}

// Removes the staging directory unless released (once the journal names it).
struct StagingGuard {
  int parent_fd;
  std::string name;
  bool armed = true;
  ~StagingGuard() {
    if (armed) common::remove_tree_at(parent_fd, name);
  }
};

WorkspaceResult<Receipt> fresh(const core::ObjectStore& store, core::ObjectStore::PutBatch& batch,
                               const ApplyRequest& request, const Site& site) {
  auto origin = capture_digest(batch, store, site.parent_fd.get(), site.name, site.origin);
  if (!origin) return std::unexpected(origin.error());
  if (*origin != request.origin_digest) return message("Origin changed. Close review and review the new trees.");
  auto workspace = capture_digest(batch, store, AT_FDCWD, request.workspace, request.workspace);
  if (!workspace) return std::unexpected(workspace.error());
  if (*workspace != request.workspace_digest) return message("Session workspace changed after review");

  const int pfd = site.parent_fd.get();
  std::string staging_name;
  for (int attempt = 0;; ++attempt) {
    staging_name = std::string(kStagingPrefix) + common::random_alnum(kRandomLength);
    if (::mkdirat(pfd, staging_name.c_str(), 0777) == 0) break;
    if (errno != EEXIST || attempt + 1 == kNameAttempts) return last_io_error();
  }
  StagingGuard guard{pfd, staging_name};
  const std::string staging = common::join_path(site.parent, staging_name);
  const std::string replacement = staging + "/" + std::string(kReplacementName);

  auto merged = load_stored_snapshot(store, request.merged_digest);
  if (!merged) return std::unexpected(merged.error());
  common::UniqueFd staging_fd(::openat(pfd, staging_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!staging_fd) return last_io_error();
  // The staging directory's own entry, durable before the journal names it.
  if (auto r = sync_fd(pfd); !r) return std::unexpected(r.error());
  // Content the captures above found missing is read by the restore below.
  if (auto r = batch.flush(); !r) return std::unexpected(WorkspaceError(r.error()));
  if (auto r = core::Snapshotter::create(store).restore_at(*merged, staging_fd.get(), kReplacementName, replacement);
      !r) {
    return std::unexpected(WorkspaceError(r.error()));
  }
  // The origin's bits, but owner-writable until the swap has moved it in.
  auto bits = permission_bits(pfd, site.name);
  if (!bits) return std::unexpected(bits.error());
  if (::fchmodat(staging_fd.get(), std::string(kReplacementName).c_str(), *bits | S_IWUSR, 0) != 0) {
    return last_io_error();
  }
  if (auto r = sync_at(staging_fd.get(), std::string(kReplacementName)); !r) return std::unexpected(r.error());
  auto staged = capture_digest(batch, store, staging_fd.get(), kReplacementName, replacement);
  if (!staged) return std::unexpected(staged.error());
  if (*staged != request.merged_digest) return message("Staged workspace failed verification");

  SwapNames names{staging_name, std::string(kBackupPrefix) + common::Uuid::new_v7().canonical()};
  Journal journal{site.origin,
                  request.baseline_digest,
                  request.origin_digest,
                  request.workspace_digest,
                  request.merged_digest,
                  staging,
                  replacement,
                  common::join_path(site.parent, names.backup),
                  false};
  if (auto r = batch.commit(); !r) return std::unexpected(WorkspaceError(r.error()));
  if (auto r = write_journal(request.journal, journal); !r) return std::unexpected(r.error());
  guard.armed = false;
  return swap(store, batch, request, site, std::move(journal), names);
}

WorkspaceResult<std::string> read_small_file(const std::string& path) {
  auto text = common::read_regular_file(path, kMaxApplyFileBytes);
  if (!text) return std::unexpected(WorkspaceError(std::move(text).error()));
  return std::move(*text);
}

WorkspaceResult<Receipt> resume(const core::ObjectStore& store, core::ObjectStore::PutBatch& batch,
                                const ApplyRequest& request, const Site& site) {
  auto text = read_small_file(request.journal);
  if (!text) return std::unexpected(text.error());
  auto journal = parse_journal(*text);
  if (!journal) return std::unexpected(WorkspaceError(journal.error()));
  const bool same =
      common::path_components(journal->origin) == common::path_components(site.origin) &&
      journal->baseline_digest == request.baseline_digest && journal->origin_digest == request.origin_digest &&
      journal->workspace_digest == request.workspace_digest && journal->merged_digest == request.merged_digest;
  auto names = same ? names_of(site, *journal) : std::nullopt;
  if (!names) return message("Apply journal belongs to different reviewed trees");
  // A run stopped between the journal's rename and its directory's sync
  // left a journal that a power loss can still take back: make it durable
  // before moving anything by it or repeating its receipt.
  const std::optional<std::string> directory = journal_directory(request.journal);
  if (!directory) return message("Journal has no parent directory");
  if (auto r = sync_directory(*directory); !r) return std::unexpected(r.error());
  return swap(store, batch, request, site, std::move(*journal), *names);
}

}  // namespace

WorkspaceResult<void> write_journal(const std::string& path, const Journal& journal) {
  const std::optional<std::string> parent = journal_directory(path);
  if (!parent) return message("Journal has no parent directory");
  const std::string& directory = *parent;
  auto text = journal_json(journal);
  if (!text) return std::unexpected(text.error());
  if (common::has_nul(path)) return io_error(EINVAL);

  std::string temporary;
  common::UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    temporary = common::join_path(directory, ".tmp" + common::random_alnum(kRandomLength));
    fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) break;
    if (errno != EEXIST || attempt + 1 == kNameAttempts) return last_io_error();
  }
  auto fail = [&](int code) {
    ::unlink(temporary.c_str());
    return io_error(code);
  };
  if (auto written = common::write_all(fd.get(), *text); !written) return fail(written.error().code);
  if (int e = common::full_sync(fd.get())) return fail(e);
  fd.reset();
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  return sync_directory(directory);
}

WorkspaceResult<Receipt> apply(const core::ObjectStore& store, const ApplyRequest& request) {
  auto site = locate(request.origin);
  if (!site) return std::unexpected(site.error());
  if (auto checked = check_journal_location(request, *site); !checked) return std::unexpected(checked.error());
  auto lock = lock_origin(*site);
  if (!lock) return std::unexpected(lock.error());
  core::ObjectStore::PutBatch batch(store);
  struct stat st;
  if (!common::has_nul(request.journal) && ::stat(request.journal.c_str(), &st) == 0) {
    return resume(store, batch, request, *site);
  }
  return fresh(store, batch, request, *site);
}

WorkspaceResult<ApplyRequest> read_apply_request(const std::string& request_path) {
  auto text = read_small_file(request_path);
  if (!text) return std::unexpected(std::move(text).error());
  auto request = parse_apply_request(*text);
  if (!request) return std::unexpected(WorkspaceError(request.error()));
  return std::move(*request);
}

WorkspaceResult<std::string> run_apply(const core::ObjectStore& store, const ApplyRequest& request) {
  auto receipt = apply(store, request);
  if (!receipt) return std::unexpected(std::move(receipt).error());
  auto json = receipt_json(*receipt);
  if (!json) return std::unexpected(WorkspaceError(json.error()));
  return std::move(*json);
}

WorkspaceResult<std::string> run_apply(const core::ObjectStore& store, const std::string& request_path) {
  auto request = read_apply_request(request_path);
  if (!request) return std::unexpected(std::move(request).error());
  return run_apply(store, *request);
}

}  // namespace verdanook::workspace
