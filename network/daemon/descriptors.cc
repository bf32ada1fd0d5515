#include "network/daemon/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/main_guard.h"
#include "network/daemon/run.h"

namespace verdanook::network::daemon {

bool descriptors_short() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return true;
  if (limit.rlim_cur == RLIM_INFINITY) return false;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return true;
  // Bounded by the limit: the listing holds one entry per open descriptor
  // (its own among them) besides "." and "..".
  uint64_t open = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++open;
  }
  ::closedir(dir);
  if (open > 0) --open;  // the listing's own
  return open + kDescriptorReserve > limit.rlim_cur;
}

void report_accept_paused(std::string_view socket) {
  const std::string line =
      std::string(socket) + ": too few free descriptors, new connections wait until some are released";
  common::write_escaped_failure(STDERR_FILENO, kProgramPrefix, line);
}

bool out_of_descriptors(const common::IoError& error) { return error.code == EMFILE || error.code == ENFILE; }

}  // namespace verdanook::network::daemon
