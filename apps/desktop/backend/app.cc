/*
 * Supplies the Env that reads the process environment, a map-backed Env for tests, and the
 * AppHandle defaults that find the running executable through /proc/self/exe and derive the
 * resource directory from it.
 */
#include "apps/desktop/backend/app.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>

namespace verdanook::desktop {

std::optional<std::string> Env::get(std::string_view name) const {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> MapEnv::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

const Env& AppHandle::env() const {
  static const Env process_env;
  return process_env;
}

std::expected<std::string, common::IoError> AppHandle::executable_path() const {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return common::last_os_failure();
  // readlink neither terminates nor reports truncation, so a result that fills the whole buffer
  // may be cut off and is answered with ENAMETOOLONG.
  if (static_cast<size_t>(n) == sizeof buf) return common::os_failure(ENAMETOOLONG);
  return std::string(buf, static_cast<size_t>(n));
}

std::expected<std::string, std::string> AppHandle::resource_dir() const {
  auto exe = executable_path();
  if (!exe) return std::unexpected("cannot locate the desktop executable: " + exe.error().message());
  auto slash = exe->rfind('/');
  if (slash == std::string::npos) return std::unexpected(std::string("the desktop executable has no directory"));
  std::string dir = exe->substr(0, slash);
  auto parent = dir.rfind('/');
  // Goes up one level from the executable's directory. "/opt/vn/bin/app" gives dir "/opt/vn/bin"
  // and base "/opt/vn/". For "/bin/app" or "/app", parent is 0 or npos, so base is "/".
  std::string base = parent == std::string::npos || parent == 0 ? std::string("/") : dir.substr(0, parent);
  if (base.back() != '/') base += '/';
  return base + "lib/verdanook-desktop";
}

}  // namespace verdanook::desktop
