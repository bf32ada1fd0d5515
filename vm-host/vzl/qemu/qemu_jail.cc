/*
 * Builds the root file system a confined QEMU sees, in two phases. prepare() runs in the parent:
 * it records one entry per system path, device and extra path, holding either a detached,
 * read-only mount tree of the host path or a symlink's target. It also notes the loader when it
 * lies inside a copied directory. enter() runs in the child's own mount namespace: it builds a
 * tmpfs at /tmp, makes a mount point for each entry in recorded order and moves its tree there,
 * then covers the loader with a root-only copy and adds /proc. It then pivots into the tmpfs and
 * makes that root read-only.
 */
#include "vm-host/vzl/qemu/qemu_jail.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "vm-host/vzl/process/beneath.h"
#include "vm-host/vzl/process/moon_mounts.h"
#include "vm-host/vzl/process/unpack.h"

namespace verdanook::vzl::qemu {
namespace {

using common::IoError;
using common::UniqueFd;

// What QEMU opens by name whatever it runs (see the header).
constexpr const char* kSystemPaths[] = {"/usr", "/bin", "/lib", "/lib64", "/etc/ld.so.cache"};
// kvm is added to these only when prepare() is asked for it.
constexpr const char* kDevices[] = {"null", "zero", "random", "urandom"};
constexpr char kKvm[] = "kvm";
// The jail's root is built here, in QEMU's own mount namespace, then
// becomes its root; a directory every system has.
constexpr char kStage[] = "/tmp";
constexpr char kStagedProc[] = "/tmp/proc";
// The loader's unreadable copy is made in a file system of its own, which
// goes once the copy is bound over the loader.
constexpr char kLoaderCopies[] = ".loader";
// Must equal kStage plus "/" plus kLoaderCopies: hide_loader creates the directory relative to the
// staging root but mounts on it by this absolute path.
constexpr char kStagedLoaderCopies[] = "/tmp/.loader";
constexpr char kStagedLoaderCopy[] = "/tmp/.loader/ld.so";
// A loader larger than this tmpfs fails its copy, and with it enter().
constexpr char kLoaderCopiesOptions[] = "mode=0700,size=16m";
// Owner may read, write and run; group and others may only run.
constexpr mode_t kExecuteOnly = 0711;
// The loader that dynamic programs of this architecture name.
#if defined(__x86_64__)
constexpr char kLoader[] = "/lib64/ld-linux-x86-64.so.2";
#elif defined(__aarch64__)
constexpr char kLoader[] = "/lib/ld-linux-aarch64.so.1";
#else
#error "the QEMU jail knows the loaders of x86_64 and aarch64"
#endif
// Directories and empty files only.
constexpr char kStageOptions[] = "mode=0755,size=1m";
constexpr uint64_t kReadOnly = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID;

bool beneath(const std::string& path, const std::string& directory) {
  // Whole components only: "/usr/lib" is beneath "/usr", but "/usrx" is not, since its character
  // at index 4 is 'x'. The index is in range because equal lengths are caught by the first test.
  return path == directory || (path.starts_with(directory) && path[directory.size()] == '/');
}

// Absolute, without empty, "." or ".." components or a NUL: the same
// place in the jail as on the host.
bool plain(const std::string& path) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/' || path.find('\0') != std::string::npos) return false;
  // Walks the components between slashes. For "/usr/bin", at=1 gives "usr" (end 4), then at=5
  // gives "bin" (end 8), then at=9 ends the loop; "/a//b" yields an empty part and is refused.
  for (size_t at = 1; at <= path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part(path.data() + at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

// Any failure, a missing path included, is nullopt rather than an error.
std::optional<std::string> real_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

}  // namespace

void QemuJail::add(Kind kind, const std::string& path, std::string link, UniqueFd tree) {
  Entry e;
  e.kind = kind;
  e.path = path;
  // Splits an absolute path: "/etc/ld.so.cache" gives slash 4, parent "etc" and name
  // "ld.so.cache", staged "/tmp/etc/ld.so.cache"; "/usr" gives slash 0 and parent "", the jail's
  // root.
  const size_t slash = path.rfind('/');
  e.parent = path.substr(1, slash == 0 ? 0 : slash - 1);
  e.name = path.substr(slash + 1);
  e.staged = std::string(kStage) + path;
  e.link = std::move(link);
  e.tree = std::move(tree);
  entries_.push_back(std::move(e));
}

std::expected<QemuJail, IoError> QemuJail::prepare(const std::vector<std::string>& extra, bool kvm) {
  QemuJail jail;
  // stat follows links, so the entry takes the kind of what the path resolves to.
  auto copy = [&](const std::string& path, uint64_t attributes) -> std::expected<void, IoError> {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last());
    auto tree = process::detach_tree(AT_FDCWD, path.c_str(), attributes);
    if (!tree) return std::unexpected(tree.error());
    jail.add(S_ISDIR(st.st_mode) ? Kind::directory : Kind::file, path, {}, std::move(*tree));
    return {};
  };
  for (const char* path : kSystemPaths) {
    struct stat st{};
    if (::lstat(path, &st) != 0) {
      // A system path the host lacks, such as /lib64 on some systems, is left out.
      if (errno == ENOENT) continue;
      return std::unexpected(IoError::last());
    }
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink(path, target, sizeof target);
      // A target that fills the buffer may have been cut short, so it is refused.
      if (n < 0 || static_cast<size_t>(n) >= sizeof target) return std::unexpected(IoError::from_errno(EINVAL));
      // The link is recreated with its raw target, which then resolves inside the jail.
      jail.add(Kind::link, path, std::string(target, static_cast<size_t>(n)), UniqueFd());
    } else if (auto made = copy(path, kReadOnly | MOUNT_ATTR_NODEV); !made) {
      return std::unexpected(made.error());
    }
  }
  std::vector<std::string> devices(std::begin(kDevices), std::end(kDevices));
  if (kvm) devices.push_back(kKvm);
  for (const std::string& name : devices) {
    const std::string path = "/dev/" + name;
    struct stat st{};
    // A device the host lacks is one QEMU says it lacks.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    if (auto made = copy(path, kReadOnly | MOUNT_ATTR_NOEXEC); !made) return std::unexpected(made.error());
  }
  for (const std::string& path : extra) {
    if (!plain(path)) return std::unexpected(IoError::from_errno(EINVAL));
    const auto real = real_path(path);
    bool seen = false, under_link = false;
    for (const Entry& e : jail.entries_) {
      // An extra already inside a copied directory, by its own path or its resolved one, needs no
      // mount of its own. An example is a program under /usr reached through /bin when /bin links
      // into /usr.
      if (e.kind == Kind::directory && (beneath(path, e.path) || (real && beneath(*real, e.path)))) seen = true;
      if (e.kind == Kind::link && beneath(path, e.path)) under_link = true;
    }
    if (seen) continue;
    // Its place would be beneath a link of the jail's.
    if (under_link) return std::unexpected(IoError::from_errno(EINVAL));
    if (auto made = copy(path, kReadOnly | MOUNT_ATTR_NODEV); !made) return std::unexpected(made.error());
  }
  if (const auto loader = real_path(kLoader)) {
    for (const Entry& e : jail.entries_) {
      // Only a loader strictly inside a copied directory is hidden; with no loader found, enter()
      // skips hiding.
      if (e.kind != Kind::directory || !beneath(*loader, e.path) || *loader == e.path) continue;
      jail.loader_ = *loader;
      jail.stagedLoader_ = std::string(kStage) + *loader;
    }
  }
  return jail;
}

namespace {

// The loader's copy that only root may read, over the loader in the jail.
// Its own file system goes at once; the mount keeps the copy.
int hide_loader(int root, const std::string& loader, const std::string& staged) {
  // root is the descriptor of /tmp, so this creates kStagedLoaderCopies.
  if (::mkdirat(root, kLoaderCopies, 0700) != 0 ||
      ::mount("qemu-loader", kStagedLoaderCopies, "tmpfs", MS_NOSUID | MS_NODEV, kLoaderCopiesOptions) != 0)
    return errno;
  {
    UniqueFd from(::open(loader.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd to(::open(kStagedLoaderCopy, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kExecuteOnly));
    // The mode given to open is reduced by the umask; fchmod sets 0711 exactly.
    if (!from || !to || ::fchmod(to.get(), kExecuteOnly) != 0) return errno;
    for (;;) {
      // Copies up to 1 MiB per call until sendfile returns 0 at end of file.
      const ssize_t n = ::sendfile(to.get(), from.get(), nullptr, 1 << 20);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) break;
    }
  }
  // The bind mount keeps the copy alive, so its tmpfs can then be detached and its directory
  // removed without losing it.
  if (::mount(kStagedLoaderCopy, staged.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, staged.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) !=
          0 ||
      ::umount2(kStagedLoaderCopies, MNT_DETACH) != 0 || ::unlinkat(root, kLoaderCopies, AT_REMOVEDIR) != 0)
    return errno;
  return 0;
}

}  // namespace

int QemuJail::enter() const {
  // Recursively private, so none of the mounts below propagate back to the namespace this one was
  // copied from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("qemu", kStage, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, kStageOptions) != 0)
    return errno;
  // Every later step works relative to this descriptor rather than by path.
  UniqueFd root(::open(kStage, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return errno;
  for (const Entry& e : entries_) {
    if (!e.parent.empty() && !process::make_dirs_beneath(root.get(), e.parent)) return errno;
    // A duplicate of root, so closing parent never closes root.
    UniqueFd parent(e.parent.empty() ? ::fcntl(root.get(), F_DUPFD_CLOEXEC, 0)
                                     : process::open_beneath(root.get(), e.parent.c_str(), O_PATH | O_DIRECTORY));
    if (!parent) return errno;
    const char* name = e.name.c_str();
    switch (e.kind) {
      case Kind::link:
        if (::symlinkat(e.link.c_str(), parent.get(), name) != 0) return errno;
        // A link has no tree, so the move below is skipped.
        continue;
      case Kind::directory:
        if (::mkdirat(parent.get(), name, 0755) != 0) return errno;
        break;
      case Kind::file: {
        // An empty file serves as the mount point for a file or device tree.
        UniqueFd point(::openat(parent.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0));
        if (!point) return errno;
        break;
      }
    }
    if (::move_mount(e.tree.get(), "", AT_FDCWD, e.staged.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) return errno;
  }
  // Must follow the loop: the loader's staged path exists only once its directory's tree has been
  // moved in.
  if (!loader_.empty()) {
    if (const int error = hide_loader(root.get(), loader_, stagedLoader_); error != 0) return error;
  }
  // Only its own processes' entries where the kernel can leave out the rest.
  if (::mkdirat(root.get(), "proc", 0555) != 0) return errno;
  const unsigned long hidden = MS_NOSUID | MS_NODEV | MS_NOEXEC;
  // Kernels without subset=pid reject it with EINVAL; only then is a full proc mounted instead.
  if (::mount("proc", kStagedProc, "proc", hidden, "subset=pid") != 0 &&
      (errno != EINVAL || ::mount("proc", kStagedProc, "proc", hidden, nullptr) != 0))
    return errno;
  // pivot_root with "." twice stacks the old root over the new one; detaching "." then drops the
  // old root.
  if (::chdir(kStage) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 || ::umount2(".", MNT_DETACH) != 0 ||
      ::chdir("/") != 0)
    return errno;
  // The staging tmpfs, now the root, becomes read-only; the entries' own mounts keep their own
  // flags.
  if (::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return errno;
  return 0;
}

std::vector<std::string> QemuJail::paths() const {
  std::vector<std::string> out;
  // Links are included, in the order enter() places them.
  for (const Entry& e : entries_) out.push_back(e.path);
  return out;
}

}  // namespace verdanook::vzl::qemu
