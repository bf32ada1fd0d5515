// The session CLI child that terminals and semantic workers run, and what
// both do with it: kill its whole process group, reap it, keep it from being
// left behind on a failed start, and report a worker's failures as events.
// Any thread may call these; a Child is used by one thread at a time.
#pragma once

#include <optional>
#include <string_view>

#include "apps/desktop/backend/app.h"
#include "common/spawn.h"
#include "common/uuid.h"

namespace verdanook::desktop {

// SIGKILLs the child's process group (an orphan it left behind would hold its
// terminal or pipes open). A group already gone is fine; any other failure is
// written to stderr as "<what> could not be killed: <reason>".
void kill_child_group(common::Child& child, std::string_view what);

// kill_child_group, then waits for the child; nullopt when the wait failed.
std::optional<common::ExitStatus> kill_and_reap(common::Child& child, std::string_view what);

// Owns the child until a worker takes it: a worker that never started leaves
// no process behind. `what` names the child in kill failures and must outlive
// the guard (a literal).
class ChildGuard {
 public:
  ChildGuard(common::Child child, std::string_view what) : child_(std::move(child)), what_(what) {}
  ChildGuard(ChildGuard&&) noexcept = default;
  ChildGuard& operator=(ChildGuard&&) = delete;
  ~ChildGuard() {
    if (child_) (void)kill_and_reap(*child_, what_);
  }

  common::Child& operator*() { return *child_; }
  common::Child* operator->() { return &*child_; }
  // Hands the child over; the guard then owns nothing.
  common::Child release() {
    common::Child out = std::move(*child_);
    child_.reset();
    return out;
  }

 private:
  std::optional<common::Child> child_;
  std::string_view what_;
};

// Emits `event` ("terminal://error") with {"handle":…,"message":…}; an emit
// that fails is dropped, as the page that would show it is gone.
void emit_error(AppHandle& app, std::string_view event, const common::Uuid& handle, std::string_view message);

}  // namespace verdanook::desktop
