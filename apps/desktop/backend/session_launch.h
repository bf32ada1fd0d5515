// What terminals and semantic workers share before they start a session's
// CLI: the state root, the session loaded from its repository (opening the
// repository finishes interrupted handoffs; its lock waits have no time
// limit, so an outside handoff holding a lock holds up the open too), the
// three runtime executables, and the CLI's command line.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/desktop/backend/app.h"
#include "apps/desktop/backend/error.h"
#include "apps/desktop/backend/runtime.h"
#include "common/json_parse.h"
#include "common/uuid.h"

namespace verdanook::desktop {

struct SessionLaunch {
  std::string state_root;
  std::string directory;  // the session's directory: the child's working directory
  RuntimePaths runtime;
};

// state_directory, session_state or runtime_unavailable, in that order.
std::expected<SessionLaunch, DesktopError> prepare_session(const AppHandle& app, const common::Uuid& session);

// <cli> --state-dir <root> start <id> --harness <h> --guest-bridge <g>
std::vector<std::string> session_cli_argv(const SessionLaunch& launch, const common::Uuid& session);

// `text` as a UUID (any of its four forms), else invalid_input for `field`
// with "must be a UUID".
std::expected<common::Uuid, DesktopError> parse_uuid_field(std::string_view field, std::string_view text);

// The two argument shapes both registries share, read as `record_name`
// ("struct TerminalAckRequest") from an object or an array.
struct HandleAndSequence {
  std::string handle;
  uint64_t sequence = 0;
};
common::json::Result<HandleAndSequence> read_handle_and_sequence(const common::json::Value& v,
                                                                 std::string_view record_name);
common::json::Result<std::string> read_handle_record(const common::json::Value& v, std::string_view record_name);

// An open command's answer: {"handle":…}.
std::string handle_response_json(std::string_view handle);

// The payload of an error event: {"handle":…,"message":…}.
std::string error_event_json(const common::Uuid& handle, std::string_view message);

// What a thread that ended abnormally (an exception escaped it) leaves
// behind: a flag its joiner reads.
using PanicFlag = std::shared_ptr<std::atomic<bool>>;

// Runs `body` on a new thread; an exception escaping it sets `panicked`.
// Throws std::system_error when no thread can be started (and then `body`
// is destroyed unrun).
template <class F>
std::thread start_guarded(PanicFlag panicked, F body) {
  return std::thread([panicked = std::move(panicked), body = std::move(body)]() mutable {
    try {
      body();
    } catch (...) {
      panicked->store(true);
    }
  });
}

// A short thread name (Linux takes at most 15 bytes): the prefix and the
// handle's last 12 hex digits. Never fails.
void name_this_thread(const char* prefix, const common::Uuid& handle);

}  // namespace verdanook::desktop
