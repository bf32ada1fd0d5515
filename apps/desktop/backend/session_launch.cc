/*
 * Implements the steps shared before a session's CLI starts. prepare_session resolves the state
 * root, opens the repository, loads the session and then resolves the runtime paths, and it stops
 * at the first failure. The record readers return the first field that fails to read. The JSON
 * helpers build the open response and the error event payload.
 */
#include "apps/desktop/backend/session_launch.h"

#include <algorithm>

#include "common/json_read.h"
#include "common/json_write.h"
#include "common/thread_name.h"
#include "common/utf8.h"
#include "core/repository.h"

namespace verdanook::desktop {

// The repository is opened and the session loaded before the runtime is checked, so a broken
// session is reported even when the runtime is also missing.
std::expected<SessionLaunch, DesktopError> prepare_session(const AppHandle& app, const common::Uuid& session) {
  auto root = state_root(app.env());
  if (!root) return std::unexpected(root.error());
  auto repository = core::SessionRepository::open(*root);
  if (!repository) return std::unexpected(DesktopError::session_state(repository.error().message()));
  auto loaded = repository->load(session);
  if (!loaded) return std::unexpected(DesktopError::session_state(loaded.error().message()));
  auto runtime = require(app);
  if (!runtime) return std::unexpected(runtime.error());
  return SessionLaunch{*root, loaded->directory, *runtime};
}

std::vector<std::string> session_cli_argv(const SessionLaunch& launch, const common::Uuid& session) {
  return {launch.runtime.session_cli, "--state-dir", launch.state_root,      "start",
          session.canonical(),        "--harness",   launch.runtime.harness, "--guest-bridge",
          launch.runtime.guest_bridge};
}

// The field name goes into the error, so callers pass "sessionId" or "handle" as the request names
// it.
std::expected<common::Uuid, DesktopError> parse_uuid_field(std::string_view field, std::string_view text) {
  auto id = common::Uuid::parse(text);
  if (!id) return std::unexpected(DesktopError::invalid_input(std::string(field), "must be a UUID"));
  return *id;
}

common::json::Result<HandleAndSequence> read_handle_and_sequence(const common::json::Value& v,
                                                                 std::string_view record_name) {
  namespace json = common::json;
  // The key list gives the field order for reading the record; each field is then read with its
  // own reader.
  auto r = json::Record::read(v, record_name, {"handle", "sequence"});
  if (!r) return json::fail(r);
  auto handle = json::read_field(*r, "handle", json::read_string);
  if (!handle) return json::fail(handle);
  auto sequence = json::read_field(*r, "sequence", json::read_u64);
  if (!sequence) return json::fail(sequence);
  return HandleAndSequence{std::move(*handle), *sequence};
}

common::json::Result<std::string> read_handle_record(const common::json::Value& v, std::string_view record_name) {
  namespace json = common::json;
  auto r = json::Record::read(v, record_name, {"handle"});
  if (!r) return json::fail(r);
  return json::read_field(*r, "handle", json::read_string);
}

std::string handle_response_json(std::string_view handle) {
  std::string out;
  common::json::Writer w(out);
  w.begin_object().key("handle").string(handle).end_object();
  (void)w.finish();
  return out;
}

std::string error_event_json(const common::Uuid& handle, std::string_view message) {
  std::string out;
  common::json::Writer w(out);
  w.begin_object().key("handle").string(handle.canonical()).key("message");
  // Text that is not UTF-8 is converted with lossy_utf8 before it is written; valid text is
  // written as it is.
  if (common::is_valid_utf8(message)) {
    w.string(message);
  } else {
    w.string(common::lossy_utf8(message));
  }
  w.end_object();
  (void)w.finish();
  return out;
}

void name_this_thread(const char* prefix, const common::Uuid& handle) {
  // The canonical form has 36 characters and its last group starts at index 24, so substr(24)
  // keeps 12 hex digits. With a three-byte prefix such as "tr-" the name is 15 bytes long.
  common::set_thread_name(prefix + handle.canonical().substr(24));
}

}  // namespace verdanook::desktop
