// Semantic workers: a session's CLI in its structured presentation, in its
// own process group, reading commands as JSON lines on standard input and
// writing JSON lines on standard output. Output goes to the page piece by
// piece with acknowledgements ("semantic://output", one in flight), standard
// error line by line ("semantic://error"), and one "semantic://exit" last.
// A handoff in progress (seen in the output records) lets only the state
// reconciliation commands through.
//
// Per worker one worker thread (owns the child and its input) and two
// readers. Writes wait in slices, readers give up once the child is reaped
// and the pipe stays silent, and closing gives the child 2 s after its input
// ends before the group is killed: close and shutdown always return.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "apps/desktop/backend/app.h"
#include "apps/desktop/backend/error.h"
#include "common/json_parse.h"

namespace verdanook::desktop::semantic {

struct OpenRequest {
  std::string session_id;
};
struct SendRequest {
  std::string handle;
  // Read from `command`: its `type` when it is an object with a text type,
  // and its compact encoding with keys sorted.
  std::optional<std::string> type;
  std::string encoded;
};
struct AckRequest {
  std::string handle;
  uint64_t sequence = 0;
};
struct HandleRequest {
  std::string handle;
};

common::json::Result<OpenRequest> read_open_request(const common::json::Value& v);
common::json::Result<SendRequest> read_send_request(const common::json::Value& v);
common::json::Result<AckRequest> read_ack_request(const common::json::Value& v);
common::json::Result<HandleRequest> read_handle_request(const common::json::Value& v);

struct OpenResponse {
  std::string handle;
  std::string json() const;  // {"handle":…}
};

struct Timings {
  std::chrono::milliseconds control_poll{40};
  std::chrono::milliseconds ack_poll{40};
  std::chrono::milliseconds ack_timeout{5000};
  std::chrono::milliseconds close_grace{2000};  // after input ends, before the group is killed
  // Once the child is reaped, a pipe that stays silent this long (held by a
  // process outside the group) counts as ended.
  std::chrono::milliseconds orphan_grace{500};
};

class Registry {
 public:
  explicit Registry(Timings timings = {});
  ~Registry();  // shutdown_all, failures ignored
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  std::expected<OpenResponse, DesktopError> open(AppHandle& app, const OpenRequest& request);
  std::expected<void, DesktopError> send(const SendRequest& request);
  std::expected<void, DesktopError> acknowledge(const AckRequest& request);
  std::expected<void, DesktopError> close(const HandleRequest& request);
  std::expected<void, DesktopError> shutdown_all();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace verdanook::desktop::semantic
