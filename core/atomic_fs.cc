#include "core/atomic_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "common/fs_sys.h"
#include "common/path_components.h"
#include "common/unique_fd.h"

namespace verdanook::core::atomic_fs {

using common::os_failure;

namespace {

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p, deepest level first: one mkdir call when the path already exists,
// and a directory that appears meanwhile (another process racing on the same
// chain) is accepted like one that was there before.
int create_chain(const std::string& path) {
  // Walk up to the deepest folder that exists, then create downwards: a loop,
  // since the path's depth comes from the caller.
  std::vector<std::string> missing;
  std::string current = path;
  for (;;) {
    if (::mkdir(current.c_str(), 0777) == 0) break;
    const int code = errno;
    if (code != ENOENT) {
      if (!is_directory(current)) return code;
      break;
    }
    std::optional<std::string> parent = common::parent_path(current);
    if (!parent || parent->empty()) return code;
    missing.push_back(std::move(current));
    current = std::move(*parent);
  }
  while (!missing.empty()) {
    const std::string& next = missing.back();
    if (::mkdir(next.c_str(), 0777) != 0) {
      const int code = errno;
      if (!is_directory(next)) return code;
    }
    missing.pop_back();
  }
  return 0;
}

bool is_current_directory(std::string_view path) {
  const std::vector<common::Component> parts = common::path_components(path);
  return parts.size() == 1 && parts[0].kind == common::ComponentKind::CurDir;
}

}  // namespace

std::expected<void, IoError> sync_directory(std::string_view path) {
  if (int rc = common::sync_directory(path); rc != 0) return os_failure(rc);
  return {};
}

std::expected<void, IoError> rename_noreplace(std::string_view source, std::string_view target) {
  if (int rc = common::rename_noreplace_at(AT_FDCWD, source, AT_FDCWD, target); rc != 0) return os_failure(rc);
  return {};
}

std::expected<void, IoError> create_dir_all(std::string_view path) {
  if (common::has_nul(path)) return os_failure(EINVAL);
  if (path.empty()) return os_failure(ENOENT);
  // mkdir on a spelling such as "u/." fails even when it could create "u":
  // the chain is created in its plain form, "a/b".
  if (int rc = create_chain(common::join_components(common::path_components(path))); rc != 0) return os_failure(rc);
  return {};
}

std::expected<void, IoError> sync_directory_chain(std::string_view path) {
  std::string current(path);
  for (;;) {
    if (auto synced = sync_directory(current); !synced) return synced;
    std::optional<std::string> parent = common::parent_path(current);
    if (!parent) return {};  // the root was synced last
    if (parent->empty()) {
      // A relative chain ends with the current directory, synced once.
      if (is_current_directory(current)) return {};
      current.assign(1, '.');
      continue;
    }
    current = std::move(*parent);
  }
}

std::expected<void, IoError> create_dir_all_durable(std::string_view path) {
  if (auto made = create_dir_all(path); !made) return made;
  return sync_directory_chain(path);
}

}  // namespace verdanook::core::atomic_fs
