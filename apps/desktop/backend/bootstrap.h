// The `bootstrap` command: every session under the state root, summarised
// for the page, and the runtime report.
//
// Runs on the main thread and opens the session repository, which first
// finishes or rolls back every interrupted handoff: its lock waits have no
// time limit, so an outside handoff holding a session or origin lock stalls
// the window until it lets go. That is the accepted design, not a fault to
// cure with a timeout.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "apps/desktop/backend/app.h"
#include "apps/desktop/backend/error.h"
#include "common/json_write.h"
#include "core/session.h"

namespace verdanook::desktop {

enum class SessionPhase { Active, Transferring, Quiesced, Archived };
// Archived sessions are nowhere; the others are local when their owner is
// the origin host, byte for byte, else remote.
enum class SessionLocation { Local, Remote, None };

struct SessionSummary {
  std::string id;      // canonical
  std::string origin;  // bytes that are not UTF-8 replaced by U+FFFD
  std::string origin_host;
  uint64_t epoch = 0;
  SessionPhase phase = SessionPhase::Active;
  SessionLocation location = SessionLocation::None;
  std::optional<std::string> owner;        // transferring: the transfer's source
  std::optional<std::string> destination;  // transferring only
  bool operator==(const SessionSummary&) const = default;
};

SessionSummary summarize(const core::SessionRecord& record);

// {id, origin, originHost, epoch, phase, location, owner, destination,
// runtimeHealth}, in that order; runtimeHealth is always "unknown".
void write_summary(common::json::Writer& w, const SessionSummary& summary);

// {"sessions":[…],"runtime":{…}} as compact JSON. Fails with
// state_directory when there is no state root, session_state when the
// repository does not open or list. Keeps nothing.
std::expected<std::string, DesktopError> bootstrap(const AppHandle& app);

}  // namespace verdanook::desktop
