// Terminal sessions: one run of a session's CLI under a pseudo-terminal per
// session, its input and size from the page, its output back to the page as
// acknowledged events ("terminal://output", one in flight at a time; a page
// that stops acknowledging ends the terminal), then "terminal://error" for
// failures and exactly one "terminal://exit", always last.
//
// Per terminal three threads: the worker (owns the child, the master and its
// writer; takes control messages every 40 ms), the output thread (batches,
// emits, waits for acknowledgements) and the reader (16 KiB reads). Every
// wait is bounded: writes wait in slices and give up on stop, readers give
// up once the child is reaped and the terminal stays silent, so close and
// shutdown always return.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "apps/desktop/backend/app.h"
#include "apps/desktop/backend/error.h"
#include "common/json_parse.h"

namespace verdanook::desktop {

// The value of the argument `request`: an object with these keys (others
// ignored, a repeat refused) or an array of the values in this order.
struct TerminalOpenRequest {
  std::string session_id;
  uint16_t columns = 0;
  uint16_t rows = 0;
};
struct TerminalWriteRequest {
  std::string handle;
  std::string data;
};
struct TerminalResizeRequest {
  std::string handle;
  uint16_t columns = 0;
  uint16_t rows = 0;
};
struct TerminalAckRequest {
  std::string handle;
  uint64_t sequence = 0;
};
struct TerminalCloseRequest {
  std::string handle;
};

common::json::Result<TerminalOpenRequest> read_terminal_open_request(const common::json::Value& v);
common::json::Result<TerminalWriteRequest> read_terminal_write_request(const common::json::Value& v);
common::json::Result<TerminalResizeRequest> read_terminal_resize_request(const common::json::Value& v);
common::json::Result<TerminalAckRequest> read_terminal_ack_request(const common::json::Value& v);
common::json::Result<TerminalCloseRequest> read_terminal_close_request(const common::json::Value& v);

struct TerminalOpenResponse {
  std::string handle;
  std::string json() const;  // {"handle":…}
};

// The waits of a terminal; tests shorten them.
struct TerminalTimings {
  std::chrono::milliseconds control_poll{40};  // worker's wait for a control message
  std::chrono::milliseconds batch_idle{8};     // a batch closes this long after its last piece
  std::chrono::milliseconds batch_limit{32};   // … or this long after its first
  std::chrono::milliseconds ack_poll{40};      // the stop flag is looked at this often
  std::chrono::milliseconds ack_timeout{5000};
  // Once the child is reaped, a pseudo-terminal that stays silent this long
  // (something outside the child's group holds it open) counts as ended.
  std::chrono::milliseconds orphan_grace{500};
};

class TerminalRegistry {
 public:
  explicit TerminalRegistry(TerminalTimings timings = {});
  ~TerminalRegistry();  // shutdown_all; a failure is written to standard error
  TerminalRegistry(const TerminalRegistry&) = delete;
  TerminalRegistry& operator=(const TerminalRegistry&) = delete;

  // `app` must outlive the terminal (it emits the events).
  std::expected<TerminalOpenResponse, DesktopError> open(AppHandle& app, const TerminalOpenRequest& request);
  std::expected<void, DesktopError> write(const TerminalWriteRequest& request);
  std::expected<void, DesktopError> resize(const TerminalResizeRequest& request);
  std::expected<void, DesktopError> acknowledge(const TerminalAckRequest& request);
  // Returns after the terminal's exit event was emitted.
  std::expected<void, DesktopError> close(const TerminalCloseRequest& request);
  std::expected<void, DesktopError> shutdown_all();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace verdanook::desktop
