/*
 * Turns a DesktopError into what the page sees of a failure. code() maps each kind to its stable
 * code. message() fills the kind's template from the text slots a_ and b_, or from the sequence
 * slots n_ and m_. command_error_json() writes both into one compact object. Each call reads only
 * the error's own fields and keeps no state.
 */
#include "apps/desktop/backend/error.h"

#include <string>

#include "common/json_write.h"
#include "common/utf8.h"

namespace verdanook::desktop {

// The switch covers every Kind. The return after it is reached only for a value outside the enum,
// which is then reported as terminal_registry.
std::string_view DesktopError::code() const {
  switch (kind_) {
    case Kind::PlanetRequest: return "planet_request";
    case Kind::InvalidInput: return "invalid_input";
    case Kind::StateDirectory: return "state_directory";
    case Kind::SessionState: return "session_state";
    case Kind::RuntimeUnavailable: return "runtime_unavailable";
    case Kind::TerminalSetup: return "terminal_setup";
    case Kind::SessionAlreadyOpen: return "session_already_open";
    case Kind::TerminalNotFound: return "terminal_not_found";
    case Kind::TerminalStopped: return "terminal_stopped";
    case Kind::TerminalAckUnexpected: return "terminal_ack_unexpected";
    case Kind::TerminalAckMismatch: return "terminal_ack_mismatch";
    case Kind::TerminalAckQueueFull: return "terminal_ack_queue_full";
    case Kind::TerminalRegistry: return "terminal_registry";
  }
  return "terminal_registry";
}

// Only InvalidInput uses both text slots, and only the two acknowledgement kinds read the sequence
// slots. For example, terminal_ack_mismatch(5, 7) gives "output acknowledgment 5 does not match
// pending sequence 7".
std::string DesktopError::message() const {
  switch (kind_) {
    case Kind::PlanetRequest: return std::string("planet request failed: ") + a_;
    case Kind::InvalidInput: return std::string("invalid ") + a_ + ": " + b_;
    case Kind::StateDirectory: return std::string("could not resolve the Verdanook state directory: ") + a_;
    case Kind::SessionState: return std::string("session state could not be loaded: ") + a_;
    case Kind::RuntimeUnavailable: return std::string("required runtime components are unavailable: ") + a_;
    case Kind::TerminalSetup: return std::string("terminal setup failed: ") + a_;
    case Kind::SessionAlreadyOpen: return std::string("session ") + a_ + " already has an open terminal";
    case Kind::TerminalNotFound: return "terminal handle was not found";
    case Kind::TerminalStopped: return "terminal process has stopped";
    case Kind::TerminalAckUnexpected: return std::string("no output is awaiting acknowledgment ") + std::to_string(n_);
    case Kind::TerminalAckMismatch:
      return std::string("output acknowledgment ") + std::to_string(n_) + " does not match pending sequence " +
             std::to_string(m_);
    case Kind::TerminalAckQueueFull: return "terminal output acknowledgment queue is full";
    case Kind::TerminalRegistry: return "terminal registry is unavailable";
  }
  return "terminal registry is unavailable";
}

std::string DesktopError::command_error_json() const {
  // Slots may hold bytes from outside (paths, a client's error text) that
  // are not UTF-8; the page gets them with the replacement character.
  std::string out;
  common::json::Writer w(out);
  // Only the message passes through lossy_utf8. Every code is a fixed ASCII literal, so it needs
  // no conversion. The result of finish() is discarded.
  w.begin_object().key("code").string(code()).key("message").string(common::lossy_utf8(message())).end_object();
  (void)w.finish();
  return out;
}

}  // namespace verdanook::desktop
