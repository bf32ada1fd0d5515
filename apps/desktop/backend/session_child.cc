/*
 * Kills and reaps the session child's process group and emits a worker's error events; a failed
 * kill is written straight to stderr with write(2).
 */
#include "apps/desktop/backend/session_child.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "apps/desktop/backend/session_launch.h"

namespace verdanook::desktop {

void kill_child_group(common::Child& child, std::string_view what) {
  auto r = child.kill_group(SIGKILL);
  // ESRCH means the group is already gone, which needs no report.
  if (!r && r.error().code != ESRCH) {
    std::string line = std::string(what) + " could not be killed: " + r.error().message() + "\n";
    (void)::write(STDERR_FILENO, line.data(), line.size());
  }
}

std::optional<common::ExitStatus> kill_and_reap(common::Child& child, std::string_view what) {
  kill_child_group(child, what);
  auto status = child.wait();
  if (!status) return std::nullopt;
  return *status;
}

void emit_error(AppHandle& app, std::string_view event, const common::Uuid& handle, std::string_view message) {
  (void)app.emit(event, error_event_json(handle, message));
}

}  // namespace verdanook::desktop
